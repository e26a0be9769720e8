// Grid map decoding, atlas stacking and the 16-pixel tile painter of tilejoin2.
#include "grid_map.h"

#include <algorithm>
#include <cstring>

#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace tilejoin2 {

using tilekit::Bytes;
using tilekit::format_string;
using tilekit::TileLayer;

namespace {

// Ends the run with the refusal of the grid map at `path`.
[[noreturn]] void invalid_grid_map(const std::string& path, const std::string& reason) {
  tilekit::fail("%s: Invalid grid map (%s)\n", path.c_str(), reason.c_str());
}

}  // namespace

// Walks the file front to back: two u16 sizes, the base cells from byte 4, the patch count, the
// offset table, then the record each table entry points to. Each part is checked before it is
// read, because its position or size depends on the part before. The layers' cells point into
// `bytes`, so that memory must outlive them.
void decode_grid_map(const std::string& path, Bytes bytes, std::vector<TileLayer>& layers) {
  layers.clear();
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  if (!tilekit::read_u16(bytes, 0, width) || !tilekit::read_u16(bytes, 2, height)) {
    invalid_grid_map(path, format_string("%s cannot hold the base grid size", tilekit::counted(bytes.size(), "byte", "bytes").c_str()));
  }
  // Widened before multiplying: 65535 x 65535 cells take 8589672450 bytes, which would wrap in 32
  // bits and let a short file pass the check.
  const std::uint64_t base_bytes = 2 * std::uint64_t{width} * height;
  std::uint16_t patch_count = 0;
  // The count sits right behind the cells: a 3 x 2 grid has 12 cell bytes, so its count is at 16
  // and the offset table at 18.
  if (!tilekit::holds(bytes, 4, base_bytes) || !tilekit::read_u16(bytes, 4 + base_bytes, patch_count)) {
    invalid_grid_map(path, format_string("%s cannot hold a base grid of %u x %u cells and the patch count",
                           tilekit::counted(bytes.size(), "byte", "bytes").c_str(), static_cast<unsigned>(width),
                           static_cast<unsigned>(height)));
  }
  const std::uint64_t table = 6 + base_bytes;
  if (!tilekit::holds(bytes, table, 2 * std::uint64_t{patch_count})) {
    invalid_grid_map(path, format_string("%s cannot hold the offsets of %s", tilekit::counted(bytes.size(), "byte", "bytes").c_str(),
                           tilekit::counted(patch_count, "patch", "patches").c_str()));
  }
  layers.reserve(std::size_t{patch_count} + 1);
  // The base grid goes in first even when it has no cells, so patch k is always layers[k + 1] and
  // counts as a later layer than the base.
  layers.push_back(TileLayer{0, 0, width, height, bytes.data() + 4});
  for (std::uint32_t k = 0; k < patch_count; ++k) {
    // Table entries count units of 4 bytes from the start of the file: entry 10 means byte 40.
    const std::uint64_t record = 4 * std::uint64_t{tilekit::u16_at(bytes, table + 2 * std::uint64_t{k})};
    if (!tilekit::holds(bytes, record, 8)) {
      invalid_grid_map(path, format_string("patch %u at offset %llu reaches past the end of the file", k,
                             static_cast<unsigned long long>(record)));
    }
    TileLayer layer{tilekit::u16_at(bytes, record), tilekit::u16_at(bytes, record + 2),
                    tilekit::u16_at(bytes, record + 4), tilekit::u16_at(bytes, record + 6), bytes.data() + record + 8};
    // The 8 bytes checked above hold only position and size; the cell bytes can be checked once
    // that size is known.
    if (!tilekit::holds(bytes, record + 8, 2 * std::uint64_t{layer.width} * layer.height)) {
      invalid_grid_map(path, format_string("cells of patch %u, %u x %u at offset %llu, reach past the end of the file", k,
                             static_cast<unsigned>(layer.width), static_cast<unsigned>(layer.height),
                             static_cast<unsigned long long>(record)));
    }
    layers.push_back(layer);
  }
}

// `buffer` stays with the caller and must be neither resized nor freed while `layers` is in use,
// since the cells point into it.
tilekit::InputOrigin load_grid_map(const std::string& path, std::vector<std::uint8_t>& buffer,
                                   std::vector<TileLayer>& layers, const tilekit::InputFiles& files) {
  const tilekit::InputOrigin origin = files.read_whole_file(path, buffer);
  decode_grid_map(path, buffer, layers);
  return origin;
}

// Cell values are not checked against the atlas here, so the tiles must already be known to lie
// inside it.
void paint_grid_layer(const TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                      std::uint32_t canvas_width, const tilekit::PaintStep& step) {
  if (!tilekit::has_cells(layer)) return;  // paints nothing, wherever it lies
  const std::size_t canvas_row = std::size_t{canvas_width} * 4;
  const std::size_t stride = atlas.stride;
  const std::size_t depth = atlas.bytes_per_pixel;
  // The layer's canvas rows within the step's band, painted one after the other, each from left to
  // right; tiles do not overlap, so the order does not change the result.
  const std::size_t layer_row = tile_size * std::size_t{layer.y};  // the layer's first canvas row
  const tilekit::RowRange rows = tilekit::rows_in_band(step, layer_row, tile_size * std::size_t{layer.height});
  for (std::size_t y = rows.first; y < rows.end; ++y) {
    // With 16-pixel tiles and layer.y = 2 the layer starts at row 32, so canvas row 53 is 21 rows
    // in: cell row 1, tile row 5.
    const std::size_t r = (y - layer_row) / tile_size;
    const std::size_t k = (y - layer_row) % tile_size;  // tile row
    const std::uint8_t* const cells = layer.cells + 2 * r * layer.width;
    // `canvas` starts at the band's first row, hence the subtraction; layer.x needs none, as bands
    // only split rows.
    std::uint8_t* const row = canvas + (y - step.first_row) * canvas_row + tile_size * std::size_t{layer.x} * 4;
    const std::uint8_t* const tile_row = atlas.pixels.get() + k * stride;  // row k of tile (0, 0)
    for (std::size_t c = 0; c < layer.width; ++c) {
      const std::uint8_t* cell = cells + 2 * c;
      // A later layer with a tile in this cell paints over all of it.
      if (tilekit::is_empty_cell(cell) || step.covered_later(layer.x + c, layer.y + r)) continue;
      // The cell's first byte is the tile's column in the atlas, the second its row: (3, 2) starts
      // 48 pixels right and 32 rows down. Source pixels are `depth` bytes wide, canvas pixels 4.
      const std::uint8_t* source = tile_row + tile_size * (std::size_t{cell[1]} * stride + std::size_t{cell[0]} * depth);
      tilekit::copy_pixel_run<tile_size>(row + tile_size * 4 * c, source, depth);
    }
  }
}

}  // namespace tilejoin2
