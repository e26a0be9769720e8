// Layer table decoding and the bordered-tile painter of tilejoin.
#include "layer_table.h"

#include <algorithm>

#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace tilejoin {

using tilekit::Bytes;
using tilekit::TileLayer;

namespace {

// Ends the run with the refusal of the layer table at `path`.
[[noreturn]] void invalid_layer_table(const std::string& path, const std::string& reason) {
  tilekit::fail("%s: Invalid layer table (%s)\n", path.c_str(), reason.c_str());
}

}  // namespace

void decode_layer_table(const std::string& path, Bytes bytes, const tilekit::MergeSet& merge_set,
                        std::vector<TileLayer>& layers) {
  std::uint16_t count = 0;
  if (!tilekit::read_u16(bytes, 0, count) || !tilekit::holds(bytes, 16, std::uint64_t{count} * 16)) {
    invalid_layer_table(path, tilekit::format_string("%s cannot hold the header and %s", tilekit::counted(bytes.size(), "byte", "bytes").c_str(),
                                    tilekit::counted(count, "layer record", "layer records").c_str()));
  }
  layers.assign(count, TileLayer{});
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint64_t record = 16 + 16 * std::uint64_t{k};
    TileLayer& layer = layers[k];
    const std::uint32_t cells_offset = tilekit::u32_at(bytes, record + 4);
    layer.x = tilekit::u16_at(bytes, record + 8);
    layer.y = tilekit::u16_at(bytes, record + 10);
    layer.width = tilekit::u16_at(bytes, record + 12);
    layer.height = tilekit::u16_at(bytes, record + 14);
    if (!tilekit::has_cells(layer) || !tilekit::will_paint(merge_set, k)) continue;
    const std::uint64_t cell_bytes = 2 * std::uint64_t{layer.width} * layer.height;
    if (!tilekit::holds(bytes, cells_offset, cell_bytes)) {
      invalid_layer_table(path, tilekit::format_string("cells of layer %u, %s at offset %u, reach past the end of the file", k,
                                      tilekit::counted(cell_bytes, "byte", "bytes").c_str(), cells_offset));
    }
    layer.cells = bytes.data() + cells_offset;
  }
}

namespace {

// Paints tile row ty (1 .. 31) of the tiles of layer row r into one canvas row, starting at the
// layer's left edge. Tile columns 1 .. 30 cover the tile's cell (row 31: the cell below) unless a
// later layer paints over it there (row 31: or a tile of this layer); column 31 spills into the
// cell to the right unless this is the layer's last column or a tile covers that cell.
void paint_tile_row(const TileLayer& layer, std::size_t r, std::size_t ty, const tilekit::Atlas& atlas,
                    std::uint8_t* row, const tilekit::PaintStep& step) {
  const std::size_t stride = atlas.stride;
  const std::size_t depth = atlas.bytes_per_pixel;
  const std::uint8_t* const cells = layer.cells + 2 * r * layer.width;
  const bool spill_row = ty == 31;
  const std::size_t cell_y = layer.y + r + (spill_row ? 1 : 0);  // canvas cell row the pixels land in
  // Tile pixel (1, ty) of tile (0, 0).
  const std::uint8_t* const tile_row = atlas.pixels.get() + ty * stride + depth;
  for (std::size_t c = 0; c < layer.width; ++c) {
    const std::uint8_t* cell = cells + 2 * c;
    if (tilekit::is_empty_cell(cell)) continue;
    const std::size_t x = layer.x + c;
    const bool body = spill_row ? !step.covered_from_here(x, cell_y) : !step.covered_later(x, cell_y);
    const bool spill = c + 1 < layer.width && !step.covered_from_here(x + 1, cell_y);
    const std::uint8_t* source = tile_row + tile_pitch * (std::size_t{cell[1]} * stride + std::size_t{cell[0]} * depth);
    std::uint8_t* target = row + cell_step * 4 * c;
    if (depth == 4 && ty < 31) {
      // Tile row ty + 1, for the next canvas row: bytes 0 .. 123 from `source`.
      tilekit::prefetch(source + stride);
      tilekit::prefetch(source + stride + 64);
      tilekit::prefetch(source + stride + 123);
    }
    if (body && spill) {
      tilekit::copy_pixel_run<31>(target, source, depth);
    } else if (body) {
      tilekit::copy_pixel_run<30>(target, source, depth);
    } else if (spill) {
      tilekit::copy_pixel_run<1>(target + cell_step * 4, source + cell_step * depth, depth);
    }
  }
}

}  // namespace

void paint_bordered_layer(const TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                          std::uint32_t canvas_width, const tilekit::PaintStep& step) {
  if (!tilekit::has_cells(layer)) return;  // paints nothing, wherever it lies
  const std::size_t canvas_row = std::size_t{canvas_width} * 4;
  // The layer's canvas rows within the step's band, painted one after the other, each from left to
  // right. Every pixel gets its writes in the order of painting the tiles one by one, row by row.
  const std::size_t layer_row = cell_step * std::size_t{layer.y};  // the layer's first canvas row
  const tilekit::RowRange rows = tilekit::rows_in_band(step, layer_row, cell_step * std::size_t{layer.height});
  for (std::size_t y = rows.first; y < rows.end; ++y) {
    const std::size_t r = (y - layer_row) / cell_step;
    const std::size_t v = (y - layer_row) % cell_step;
    std::uint8_t* const row = canvas + (y - step.first_row) * canvas_row + cell_step * std::size_t{layer.x} * 4;
    // The first canvas row of a cell row below the layer's first takes the spill row (tile row
    // 31) of the cell row above, then its own tile row 1 over it.
    if (v == 0 && r > 0) paint_tile_row(layer, r - 1, 31, atlas, row, step);
    paint_tile_row(layer, r, v + 1, atlas, row, step);
  }
}

}  // namespace tilejoin
