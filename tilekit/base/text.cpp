// Formatting, failures, path stems and number parsing.
#include "tilekit/base/text.h"

#include <climits>
#include <cstdarg>

namespace tilekit {

namespace {

// The text of a format and its values; empty when the formatter reports an error. The format is
// checked where format_string and fail are called.
TILEKIT_PRINTF(1, 0) std::string format_values(const char* format, std::va_list values) {
  std::va_list again;
  va_copy(again, values);
  const int length = std::vsnprintf(nullptr, 0, format, values);
  std::string text;
  if (length >= 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace

std::string format_string(const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  std::string text = format_values(format, values);
  va_end(values);
  return text;
}

void fail(const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  std::string text = format_values(format, values);
  va_end(values);
  throw Failure(text);
}

std::string path_stem(const std::string& path, bool strip_directory) {
  std::string stem = path;
  const std::size_t separator = stem.find_last_of("/\\");
  const std::size_t dot = stem.find_last_of('.');
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
    stem.erase(dot);
  }
  if (strip_directory && separator != std::string::npos) stem.erase(0, separator + 1);
  return stem;
}

std::int32_t parse_number(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate the magnitude, stopping once it is past the 32-bit range.
  std::int64_t magnitude = 0;
  constexpr std::int64_t past_range = std::int64_t{INT32_MAX} + 2;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < past_range) magnitude = magnitude * 10 + (*p - '0');
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::string numbered_name(const std::string& path, long long offset, const char* extension) {
  const long long n = parse_number(path_stem(path, true).c_str());
  return format_string("%05lld%s", n + offset, extension);
}

}  // namespace tilekit
