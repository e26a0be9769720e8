// Conversion between 8-bit names and UTF-16 (see wide_text.h).
#include "tilekit/platform/wide_text.h"

#include <cstdint>
#include <cwchar>

namespace tilekit {

namespace {

// Halves of a UTF-16 pair: a high surrogate comes first, a low one second, and each carries ten
// bits of the code point.
bool is_high_surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Decodes the sequence that starts at text[at]: its code point and its length in bytes, or a
// length of 0 when no valid sequence starts there. The bounds of the second byte rule out
// overlong forms and values past U+10FFFF; surrogates (ED A0 .. ED BF) are accepted.
std::size_t decode_sequence(std::string_view text, std::size_t at, std::uint32_t& code) {
  // The unsigned cast matters: where char is signed, bytes from 0x80 up would turn negative and
  // fail the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  // Leads 0xC0 and 0xC1 are left out because they could only spell codes below 0x80, which take
  // one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    // E0 9F BF would spell 0x7FF, which fits two bytes, so after E0 the second byte starts at A0.
    if (lead == 0xE0) second_low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    // F0 90 80 80 is U+10000, the first code that needs four bytes, and F4 8F BF BF is U+10FFFF,
    // the last one allowed.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  // Callers keep `at` below text.size(), so the subtraction cannot wrap. The test comes before the
  // loop so that no byte past the end is read.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (next < low || next > high) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = code << 6 | (next & 0x3Fu);
  }
  return length;
}

void append_utf16(std::u16string& wide, std::uint32_t code) {
  if (code < 0x10000) {
    wide.push_back(static_cast<char16_t>(code));
  } else {
    // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200
    // give DE00.
    code -= 0x10000;
    wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  }
}

}  // namespace

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    // A surrogate without its partner fails this test and falls through to the three-byte branch,
    // so D800 becomes ED A0 80.
    if (is_high_surrogate(code) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (std::uint32_t{text[i + 1]} - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

bool utf16_from_utf8(std::string_view text, std::u16string& wide) {
  wide.clear();
  // The units never outnumber the bytes: one to three bytes give one unit, four bytes give two.
  wide.reserve(text.size());
  bool after_high_surrogate = false;
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = decode_sequence(text, at, code);
    if (length == 0) return false;
    // A pair spelt as two surrogates would give a second 8-bit form of one wide name.
    if (after_high_surrogate && is_low_surrogate(code)) return false;
    // ED A0 BD sets this flag, so a following ED B8 80 is refused. Any code that is not a high
    // surrogate clears it.
    after_high_surrogate = is_high_surrogate(code);
    append_utf16(wide, code);
    at += length;
  }
  return true;
}

std::u16string utf16_for_display(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = decode_sequence(text, at, code);
    append_utf16(wide, length == 0 ? 0xFFFD : code);
    // Stepping a single byte after a failure lets decoding resume at the next valid sequence: E2
    // 41 shows as U+FFFD and then "A".
    at += length == 0 ? 1 : length;
  }
  return wide;
}

#ifdef _WIN32
Utf8Arguments::Utf8Arguments(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
  for (int i = 0; i < argc; ++i) {
    const std::u16string units(argv[i], argv[i] + std::wcslen(argv[i]));
    texts_.push_back(utf8_from_utf16(units));
  }
  // The pointers are taken only once texts_ is complete, because its growth can move the strings
  // and leave earlier pointers dangling.
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}
#endif

}  // namespace tilekit
