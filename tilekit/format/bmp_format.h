// tilekit BMP format: the layout of uncompressed BMP images in memory, the one header check of
// every BMP input, decoding rows, and the headers and rows of the pictures written. No file or
// system call here: the file-level operations are in tilekit/files/bmp_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tilekit/base/bytes.h"

namespace tilekit {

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

// Geometry of an uncompressed BMP image, taken from its two headers. Sizes are unsigned, of the
// types an Atlas holds them in (a stacked atlas is taller and larger than one file, so it keeps
// its height and byte size in 64 bits).
struct BmpLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint32_t bit_count = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  std::uint32_t byte_size = 0;
  std::uint32_t pixel_offset = 0;
  std::uint32_t alpha_mask = 0;  // from a header that has one, else 0
};

// Size of the file header plus the 40-byte information header.
inline constexpr std::uint32_t bmp_header_bytes = 54;

// Where the alpha mask lies (after the red, green and blue masks), and the header bytes that hold
// it: what the readers hand to check_bmp_headers when the file has them.
inline constexpr std::uint32_t bmp_alpha_mask_offset = 66;
inline constexpr std::uint32_t bmp_mask_header_bytes = 70;

// The one header check of every BMP input: the layout of a file of file_size bytes that starts
// with `headers` (its first bytes, at least bmp_header_bytes of them for a valid file, and up to
// bmp_mask_header_bytes so that an alpha mask is seen). Ends the run with the refusal
// naming `name` when the file is shorter than its headers, its depth is rejected, or it is not an
// uncompressed image that the file wholly holds.
BmpLayout check_bmp_headers(const std::string& name, Bytes headers, std::uint64_t file_size,
                            std::uint32_t reject_depth_flags);

// The same check of a whole file held in memory.
BmpLayout check_bmp_file(const std::string& name, Bytes file, std::uint32_t reject_depth_flags);

// Ends the run with "<name>: Invalid BMP file (<reason>)", the refusal of a file that is not an
// uncompressed image that the file wholly holds.
[[noreturn]] void fail_invalid_bmp(const std::string& name, const char* reason);

// True when reject_depth_flags asks to refuse this bit count.
bool depth_rejected(std::uint32_t bit_count, std::uint32_t reject_depth_flags);

// Reverses the order of `height` rows of `stride` bytes in place.
void flip_rows(std::uint8_t* rows, std::uint32_t stride, std::uint32_t height);

// Decodes a whole BMP file held in memory into bottom-up rows, with bmp_spare_bytes zero bytes
// after them, as read_bmp reads a file, with read_bmp's refusals naming `name`.
void decode_bmp(const std::string& name, const std::uint8_t* data, std::size_t size,
                std::unique_ptr<std::uint8_t[]>& pixels, std::uint32_t& byte_size,
                std::int32_t& width, std::uint32_t& height, std::uint32_t& bytes_per_pixel,
                std::uint32_t& stride, std::uint32_t reject_depth_flags);

// The rows of an image of `layout`, bottom-up, followed by bmp_spare_bytes zero bytes: read_rows
// fills layout.byte_size bytes in the image's own row order. The geometry goes to the out
// parameters, as read_bmp hands it out.
std::unique_ptr<std::uint8_t[]> bottom_up_rows(const BmpLayout& layout, const std::function<void(std::uint8_t* rows)>& read_rows,
                                               std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
                                               std::uint32_t& bytes_per_pixel, std::uint32_t& stride);

// Refuses a picture the BMP header cannot describe: its width, height and file size are stored
// in 32-bit fields (width and height signed). Ends the run with "<path>: Picture too large for a
// BMP file (...)".
void require_storable(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                      std::uint64_t file_bytes);

// The 54 header bytes of a picture of 40-byte information header, no compression and
// palette_bytes of colour table before the pixels.
void fill_bmp_headers(std::uint8_t* header, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                      std::uint32_t palette_bytes, std::uint32_t file_bytes);

// One row of a written picture from its source row: the source_stride bytes, zero padding up to
// stride, and in each of the row_bytes / bytes_per_pixel pixels the first four bytes reversed
// and/or red and blue swapped, as the write flags ask.
void rearrange_row(std::uint8_t* target, const std::uint8_t* source, std::size_t source_stride, std::size_t stride,
                   std::size_t row_bytes, std::uint32_t bytes_per_pixel, bool reverse_pixel_bytes, bool swap_red_blue);

}  // namespace tilekit
