// Message lines on the standard error stream (see messages.h).
#include "tilekit/program/messages.h"

#include "tilekit/platform/platform.h"

namespace tilekit {

std::string message_line(std::string_view text) {
  // Only one newline is dropped: "a\n\n" comes out as "a\x0a" and the closing newline.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size() + 1);
  for (const char c : text) {
    // As a signed char, a UTF-8 byte would be negative, pass the test below 0x20 and be escaped by
    // mistake.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line.push_back(hex_digits[byte >> 4]);
      line.push_back(hex_digits[byte & 0x0F]);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

void print_message(std::string_view text) { platform::write_error_stream(message_line(text)); }

}  // namespace tilekit
