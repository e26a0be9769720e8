// Small PNG files whole in memory, for the gallery's thumbnails, and a streaming reader of the
// PNG pictures that tilebatch writes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tilebatch {

// The bytes of a PNG file of 8-bit RGBA pixels (rows top-down, width * 4 bytes each): one IDAT
// chunk of one zlib stream (deflated, or stored where deflate would barely shrink the pixels),
// filter none. Empty in a build without zlib or where zlib fails.
std::vector<std::uint8_t> png_of_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// Reads the PNG picture at `path` as PngFileWriter writes them (8-bit RGB or RGBA, no interlace,
// filter none on every row), rows handed on top-down in bands of the canvas's layout (BGRA, 4
// bytes a pixel; alpha 255 for RGB): `header(width, height)` first, then `rows(first_row, count,
// bgra)`. Returns an empty text, or why the file cannot be read that way.
std::string read_png_rows(const std::string& path, const std::function<void(std::uint32_t, std::uint32_t)>& header,
                          const std::function<void(std::uint32_t, std::uint32_t, const std::uint8_t*)>& rows);

}  // namespace tilebatch
