// Atlas reading and the tile check.
#include "tilekit/atlas.h"

#include <cstring>

#include "tilekit/text.h"

namespace tilekit {

// Brings atlas pictures into memory and checks a tile map against them. An Atlas is filled from a
// path, from file bytes already held, or from a BmpSource, whose rows pass through
// read_rows_top_down. check_tiles then needs only the size and depth of the atlas, not its pixels.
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
    fail("%s", error.c_str());
  }
  atlas.byte_size = byte_size;
  atlas.height = height;
  return atlas;
}

// Rows stored bottom-up are flipped in place, so the buffer must hold the whole picture, not a
// band of it.
void read_rows_top_down(const BmpSource& source, std::uint8_t* rows) {
  source.read_rows(rows);
  if (!source.layout.top_down) flip_rows(rows, source.layout.stride, source.layout.height);
}

Atlas load_atlas(const BmpSource& source) {
  Atlas atlas;
  atlas.byte_size = source.layout.byte_size;
  atlas.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(atlas.byte_size + bmp_spare_bytes);
  // The buffer starts uninitialised and read_rows fills only the picture. copy_pixel_run reads 4
  // bytes at each pixel, so a 3-byte pixel ending the buffer takes one byte from this tail, which
  // must exist and be zero.
  std::memset(atlas.pixels.get() + atlas.byte_size, 0, bmp_spare_bytes);
  read_rows_top_down(source, atlas.pixels.get());
  atlas.width = source.layout.width;
  atlas.height = source.layout.height;
  atlas.bytes_per_pixel = source.layout.bytes_per_pixel;
  atlas.stride = source.layout.stride;
  return atlas;
}

const InputFiles& disk_files() {
  static const InputFiles files{
      [](const std::string& path, std::vector<std::uint8_t>& bytes) { return read_whole_file(path, bytes); },
      [](const std::string& path) { return open_bmp(path, 0); },
      [](const std::string& path, const InputOrigin& origin) { remove_input(path, origin); }};
  return files;
}

// Stops at the first bad cell and sets reason only then. Run it before write_layer_groups, which
// erases painted indices: an emptied merge set selects every layer.
bool check_tiles(const std::vector<TileLayer>& layers, const MergeSet& merge_set,
                 std::uint32_t tile_pixels, const Atlas& atlas, std::string& reason) {
  // Tiles that fit: columns below columns_fit, rows below rows_fit (none without pixels).
  const std::uint64_t columns_fit = atlas.bytes_per_pixel == 0 ? 0 : static_cast<std::uint64_t>(atlas.width) / tile_pixels;
  // A partial tile at the edge does not count: 100 pixel rows with 32-pixel tiles give 3, so tile
  // rows 0 to 2 pass.
  const std::uint64_t rows_fit = atlas.bytes_per_pixel == 0 ? 0 : atlas.height / tile_pixels;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const TileLayer& layer = layers[k];
    if (layer.width == 0 || layer.height == 0 || !will_paint(merge_set, static_cast<std::uint32_t>(k))) continue;
    const std::size_t count = std::size_t{layer.width} * layer.height;
    for (std::size_t n = 0; n < count; ++n) {
      const std::uint8_t* cell = layer.cells + 2 * n;
      if (is_empty_cell(cell) || (cell[0] < columns_fit && cell[1] < rows_fit)) continue;
      reason = format_string("layer %zu, cell at column %zu, row %zu names tile column %u, row %u", k, n % layer.width,
                             n / layer.width, cell[0], cell[1]);
      return false;
    }
  }
  return true;
}

}  // namespace tilekit
