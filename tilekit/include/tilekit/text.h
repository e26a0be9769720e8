// tilekit text and failures: printf-style formatting, counted nouns, the Failure that a refusal
// throws, path stems and number parsing.
//
// A failure ends the run: fail() throws a Failure holding one line that names the file and the
// problem. The programs' main prints that line on standard error and exits with -1 (255 as a
// POSIX shell sees it); tests and fuzz targets catch it and carry on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tilekit {

// printf-style formatting into a new string of any length. The values must be numbers or C
// strings. Returns an empty string if the formatter reports an error.
template <typename... Args>
std::string format_string(std::string format, Args... args) {
  static_assert(((std::is_arithmetic_v<Args> || std::is_pointer_v<Args>) && ...),
                "format_string takes numbers and C strings only");
  // A format without values gets one unused value, which the formatter ignores; this keeps the
  // call from being one without arguments, which compilers flag as a possible format attack.
  if constexpr (sizeof...(Args) == 0) {
    return format_string(std::move(format), 0);
  } else {
    const int length = std::snprintf(nullptr, 0, format.c_str(), args...);
    if (length < 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format.c_str(), args...);
    return text;
  }
}

// A count and its noun, the noun singular when the count is 1: "1 patch", "0 patches", "3 patches".
inline std::string counted(std::uint64_t count, const char* singular, const char* plural) {
  return format_string("%llu %s", static_cast<unsigned long long>(count), count == 1 ? singular : plural);
}

// A refusal that ends the run; what() is the whole message line, newline included.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the run with one formatted message line (see Failure).
template <typename... Args>
[[noreturn]] void fail(std::string format, Args... args) {
  throw Failure(format_string(std::move(format), args...));
}

// The path without its extension (a dot after the last '/' or '\'), and with strip_directory
// also without everything up to and including the last separator.
std::string path_stem(const std::string& path, bool strip_directory);

// Converts a decimal text the way atol does (leading white space, optional sign, digits up to
// the first non-digit; no digits gives 0). Values beyond the signed 32-bit range saturate at its
// ends, so every text has one defined result on every platform.
std::int32_t parse_number(const char* text);

}  // namespace tilekit
