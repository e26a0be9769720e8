// tilekit file handling: text formatting, path names, whole-file access and BMP images.
//
// A failure here ends the run: fail() throws a Failure holding one line that names the file and
// the problem. The programs' main prints that line on standard error and exits with -1 (255 as a
// POSIX shell sees it); tests and fuzz targets catch it and carry on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tilekit/platform.h"

namespace tilekit {

// Open modes of the system, in the runtime library's numbering (see platform.h).
inline constexpr int read_flags = platform::open_read_only | platform::open_binary;  // 0x8000
inline constexpr int write_flags = platform::open_write_only | platform::open_create |
                                   platform::open_truncate | platform::open_binary;  // 0x8301
inline constexpr int write_mode = platform::mode_owner_read | platform::mode_owner_write;  // 0x180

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

// Opens path with the given runtime-library flags and mode; on failure ends the run with
// "Could not open <path> (<system error text>)".
int open_or_exit(const std::string& path, int flags, int mode);

// Size in bytes of an open file (0 if the status query fails).
std::int64_t file_size(int fd);

// Reads a whole file into `bytes`, keeping only the bytes actually read. A directory, or a read
// error, ends the run with a message naming the path.
void read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// Spare zero bytes that follow every pixel array read_bmp returns, so that a 4-byte read at any
// pixel of an image of 1 to 3 bytes per pixel stays inside the array.
inline constexpr std::uint32_t bmp_spare_bytes = 3;

// Depth rejection bits of read_bmp.
inline constexpr std::uint32_t reject_8_bit = 1;
inline constexpr std::uint32_t reject_16_bit = 2;
inline constexpr std::uint32_t reject_24_bit = 4;
inline constexpr std::uint32_t reject_32_bit = 8;

// Write flags of write_bmp.
inline constexpr std::uint32_t bmp_reverse_rows = 1;
inline constexpr std::uint32_t bmp_swap_red_blue = 2;
inline constexpr std::uint32_t bmp_packed_rows = 4;
inline constexpr std::uint32_t bmp_reverse_pixel_bytes = 8;

// Geometry of an uncompressed BMP image, taken from its two headers.
struct BmpLayout {
  std::int32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint32_t bit_count = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  std::uint32_t byte_size = 0;
  std::uint32_t pixel_offset = 0;
};

// Size of the file header plus the 40-byte information header.
inline constexpr std::uint32_t bmp_header_bytes = 54;

// Decodes and checks the headers (the first 54 bytes of a file of file_size bytes). Returns
// false with the reason when the file is not an uncompressed image that the file can hold.
bool parse_bmp_headers(const std::uint8_t* headers, std::uint64_t file_size, BmpLayout& layout,
                       std::string& reason);

// True when reject_depth_flags asks to refuse this bit count.
bool depth_rejected(std::uint32_t bit_count, std::uint32_t reject_depth_flags);

// Reverses the order of `height` rows of `stride` bytes in place.
void flip_rows(std::uint8_t* rows, std::uint32_t stride, std::uint32_t height);

// Decodes a whole BMP file held in memory into bottom-up rows, with bmp_spare_bytes zero bytes
// after them. Returns false with a message (starting with `name`) instead of ending the run.
bool decode_bmp(const std::string& name, const std::uint8_t* data, std::size_t size,
                std::unique_ptr<std::uint8_t[]>& pixels, std::uint32_t& byte_size,
                std::int32_t& width, std::uint32_t& height, std::uint32_t& bytes_per_pixel,
                std::uint32_t& stride, std::uint32_t reject_depth_flags, std::string& error);

// Reads an uncompressed BMP file into bottom-up rows of `stride` bytes (byte_size in all), with
// bmp_spare_bytes zero bytes after them. Ends the run with a message when the file cannot be
// opened, its depth is rejected, or it is not an uncompressed image that the file wholly holds.
void read_bmp(const std::string& path, std::unique_ptr<std::uint8_t[]>& pixels,
              std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
              std::uint32_t& bytes_per_pixel, std::uint32_t& stride,
              std::uint32_t reject_depth_flags);

// Stores pixels as an uncompressed BMP file, rearranged on the way as the flags ask. The file is
// written under a temporary name beside `path` and moved over `path` only when complete, so a
// failed run never leaves a partial picture under that name. Ends the run with a message on
// failure.
void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t palette_count, const std::uint8_t* palette, std::uint32_t flags);

// The same with no colour table of the caller's (a grey ramp at 1 byte per pixel).
void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t flags);

// Writes the same file as write_bmp of a top-down width x height canvas of 4-byte pixels with
// bmp_reverse_rows, without the canvas: paint(first_row, row_count) leaves canvas rows first_row
// .. first_row + row_count - 1 in `band` (width x 4 bytes per row), and each band goes out as
// soon as it is painted, from the bottom of the picture up. The band must hold at least one row;
// it is filled with as many as it holds. Exits with a message on failure, as write_bmp does.
void write_bmp_bands(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> band,
                     const std::function<void(std::uint32_t first_row, std::uint32_t row_count)>& paint);

}  // namespace tilekit
