// Canvas extent and tile reference checks.
#include "tilekit/canvas.h"

#include <algorithm>

#include "tilekit/files.h"

namespace tilekit {

// Loads atlases from a path or from bytes in memory, supplies the disk-backed InputFiles, and
// tests a tile map before painting. measure_canvas works from the layer rectangles alone and
// yields the canvas size in cells; check_tiles reads the cells themselves and compares them with
// the atlas size. Both report a problem through reason and a false result, leaving the caller to
// act on it.
Atlas read_atlas(const std::string& path) {
  Atlas atlas;
  std::uint32_t byte_size = 0;
  std::uint32_t height = 0;
  read_bmp(path, atlas.pixels, byte_size, atlas.width, height, atlas.bytes_per_pixel, atlas.stride, 0);
  atlas.byte_size = byte_size;
  atlas.height = height;
  return atlas;
}

Atlas decode_atlas(const std::string& path, Bytes file) {
  Atlas atlas;
  std::uint32_t byte_size = 0;
  std::uint32_t height = 0;
  std::string error;
  if (!decode_bmp(path, file.data(), file.size(), atlas.pixels, byte_size, atlas.width, height,
                  atlas.bytes_per_pixel, atlas.stride, 0, error)) {
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    fail("%s", error.c_str());
  }
  atlas.byte_size = byte_size;
  atlas.height = height;
  return atlas;
}

const InputFiles& disk_files() {
  // Built on the first call and kept until the program exits, so callers may hold the returned
  // reference.
  static const InputFiles files{
      [](const std::string& path, std::vector<std::uint8_t>& bytes) { read_whole_file(path, bytes); },
      [](const std::string& path) { return read_atlas(path); },
      [](const std::string& path) { platform::remove_file(path.c_str()); }};
  return files;
}

// The two sizes are written only on success. Without a layer that has cells the result is true
// with a canvas of 0 x 0.
bool measure_canvas(const std::vector<TileLayer>& layers, std::uint32_t cell_pixels,
                    std::uint32_t& width_cells, std::uint32_t& height_cells, std::string& reason) {
  std::uint32_t across = 0;
  std::uint32_t down = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const TileLayer& layer = layers[k];
    if (layer.width == 0 || layer.height == 0) continue;
    // The 32-bit sum cannot wrap: x 65535 with width 1 gives 65536, which the check below refuses.
    const std::uint32_t right = std::uint32_t{layer.x} + layer.width;
    const std::uint32_t bottom = std::uint32_t{layer.y} + layer.height;
    if (right > max_canvas_cells || bottom > max_canvas_cells) {
      reason = format_string("layer %zu reaches cell %u, past the limit of %u", k, std::max(right, bottom),
                             max_canvas_cells);
      return false;
    }
    across = std::max(across, right);
    down = std::max(down, bottom);
  }
  const std::uint64_t width = std::uint64_t{across} * cell_pixels;
  const std::uint64_t height = std::uint64_t{down} * cell_pixels;
  // With 32-pixel cells, 1024 x 1024 cells make 32768 x 32768 pixels, exactly 2^32 bytes, and are
  // refused; one row of cells fewer fits.
  if (width * 4 * height > UINT32_MAX) {
    reason = format_string("a canvas of %llu x %llu pixels needs 4 GiB or more",
                           static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }
  width_cells = across;
  height_cells = down;
  return true;
}

bool check_tiles(const std::vector<TileLayer>& layers, const MergeSet& merge_set,
                 std::uint32_t tile_pixels, const Atlas& atlas, std::string& reason) {
  // Tiles that fit: columns below columns_fit, rows below rows_fit (none without pixels).
  const std::uint64_t columns_fit = atlas.bytes_per_pixel == 0 ? 0 : static_cast<std::uint64_t>(atlas.width) / tile_pixels;
  const std::uint64_t rows_fit = atlas.bytes_per_pixel == 0 ? 0 : atlas.height / tile_pixels;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const TileLayer& layer = layers[k];
    if (layer.width == 0 || layer.height == 0 || !will_paint(merge_set, static_cast<std::uint32_t>(k))) continue;
    // Widened before multiplying, since two 16-bit values would multiply as int and 65535 * 65535
    // does not fit one.
    const std::size_t count = std::size_t{layer.width} * layer.height;
    for (std::size_t n = 0; n < count; ++n) {
      const std::uint8_t* cell = layer.cells + 2 * n;
      if (is_empty_cell(cell) || (cell[0] < columns_fit && cell[1] < rows_fit)) continue;
      // Column and row count from the layer's own corner, not the canvas: in a layer 10 cells
      // wide, n = 23 is column 3, row 2.
      reason = format_string("layer %zu, cell at column %zu, row %zu names tile column %u, row %u", k, n % layer.width,
                             n / layer.width, cell[0], cell[1]);
      return false;
    }
  }
  return true;
}

}  // namespace tilekit
