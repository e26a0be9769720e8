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

#include "tilekit/bytes.h"
#include "tilekit/platform.h"

namespace tilekit {

// Open mode of the inputs, in the runtime library's numbering (see platform.h).
inline constexpr int read_flags = platform::open_read_only | platform::open_binary;  // 0x8000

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

// Where an input came from: the file as it was read, and the directory entry that its path named
// then (the link itself where the path is a symbolic link). Not known for inputs held in memory;
// the entry is not known either when the path named another file by the time it was queried.
struct InputOrigin {
  platform::FileIdentity file;
  platform::FileIdentity entry;
};

// Most bytes read from an input that is not a regular file (a pipe): more than any valid input
// holds (a map of 65535 x 65535 cells at 2 bytes each, or an atlas of 4 GiB of pixels).
inline constexpr std::uint64_t max_stream_input_bytes = std::uint64_t{8} << 30;

// Reads a whole file into `bytes`, keeping only the bytes actually read, and returns its origin.
// A regular file is read up to its size; any other (a pipe, which has no size) to its end. A
// directory, a read error, or a stream of more than max_stream_input_bytes ends the run with a
// message naming the path.
InputOrigin read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// Reads an open file to its end into `bytes`, in growing steps, since its size is not known.
// Returns false as soon as more than `limit` bytes came (`bytes` then holds limit + 1 of them);
// a read error ends the run with "Could not read".
bool read_to_end(const std::string& path, int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit);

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

// A BMP file whose headers are read and checked but whose pixel rows are not, so that the caller
// can read them straight into a buffer of its own.
struct BmpSource {
  BmpLayout layout;
  InputOrigin origin;
  // Reads the layout.byte_size bytes of pixel rows, in the file's own row order, into `rows`, once:
  // the file is closed then. Ends the run with a message when the file ends before them.
  std::function<void(std::uint8_t* rows)> read_rows;
};

// Opens a BMP file and checks its headers, with the refusals of read_bmp. A file that is not a
// regular one (a pipe) is read whole first, as read_whole_file does; a regular one stays open in
// the source until its rows are read or the source goes.
BmpSource open_bmp(const std::string& path, std::uint32_t reject_depth_flags);

// The same for a BMP file held in memory, which must outlive the source; its origin is not known.
// The messages name `path`.
BmpSource bmp_in_memory(const std::string& path, Bytes file, std::uint32_t reject_depth_flags);

// Reads an uncompressed BMP file into bottom-up rows of `stride` bytes (byte_size in all), with
// bmp_spare_bytes zero bytes after them. Ends the run with a message when the file cannot be
// opened, its depth is rejected, or it is not an uncompressed image that the file wholly holds.
void read_bmp(const std::string& path, std::unique_ptr<std::uint8_t[]>& pixels,
              std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
              std::uint32_t& bytes_per_pixel, std::uint32_t& stride,
              std::uint32_t reject_depth_flags);

// Stores pixels as an uncompressed BMP file, rearranged on the way as the flags ask. The file is
// written under a temporary name beside `path` and moved over `path` only when complete, so a
// failed run never leaves a partial picture under that name, nor the temporary file. The first
// call installs the handlers that delete the temporary file when SIGINT, SIGTERM or SIGHUP ends
// the process, and ignores SIGXFSZ (see platform::watch_for_interruption). A new picture has the
// mode of any new file, a replaced one keeps the old file's permission bits. Ends the run with a
// message on failure.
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
