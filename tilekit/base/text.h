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

namespace tilekit {

// Marks a function whose parameter format_index is a printf format for the values from
// first_value on, so that the compiler checks every call. mingw-w64 names the rules of the
// formatter it links (gnu_printf with its own standard-conforming one, which knows %zu and %llu).
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define TILEKIT_PRINTF(format_index, first_value) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_value)))
#elif defined(__GNUC__) || defined(__clang__)
#define TILEKIT_PRINTF(format_index, first_value) __attribute__((format(printf, format_index, first_value)))
#else
#define TILEKIT_PRINTF(format_index, first_value)
#endif

// printf-style formatting into a new string of any length. Returns an empty string if the
// formatter reports an error.
std::string format_string(const char* format, ...) TILEKIT_PRINTF(1, 2);

// A count and its noun, the noun singular when the count is 1: "1 patch", "0 patches", "3 patches".
inline std::string counted(std::uint64_t count, const char* singular, const char* plural) {
  return format_string("%llu %s", static_cast<unsigned long long>(count), count == 1 ? singular : plural);
}

// A refusal that ends the run; what() is the whole message line, newline included.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run that stopped between two bands because its caller set the cancellation flag; the picture
// being written is removed, those before it stay. Not a refusal: there is no message.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "run cancelled"; }
};

// Ends the run with one formatted message line (see Failure).
[[noreturn]] void fail(const char* format, ...) TILEKIT_PRINTF(1, 2);

// The path without its extension (a dot after the last '/' or '\'), and with strip_directory
// also without everything up to and including the last separator.
std::string path_stem(const std::string& path, bool strip_directory);

// Converts a decimal text the way atol does (leading white space, optional sign, digits up to
// the first non-digit; no digits gives 0). Values beyond the signed 32-bit range saturate at its
// ends, so every text has one defined result on every platform.
std::int32_t parse_number(const char* text);

// The name that "auto" stands for, taken from the other input's path: the number at the start of
// its file name (parse_number of its stem) plus `offset`, with at least five digits, then
// `extension`, in the current directory: "maps/00041.bmp", 1 and "" give "00042".
std::string numbered_name(const std::string& path, long long offset, const char* extension);

}  // namespace tilekit
