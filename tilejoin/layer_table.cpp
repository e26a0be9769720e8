// Layer table decoding and the bordered-tile painter of tilejoin.
#include "layer_table.h"

#include "tilekit/files.h"

namespace tilejoin {

using tilekit::Bytes;
using tilekit::TileLayer;

bool decode_layer_table(Bytes bytes, const tilekit::MergeSet& merge_set, std::vector<TileLayer>& layers,
                        std::string& reason) {
  std::uint16_t count = 0;
  if (!tilekit::read_u16(bytes, 0, count) || !tilekit::holds(bytes, 16, std::uint64_t{count} * 16)) {
    reason = tilekit::format_string("%zu bytes cannot hold the header and %u layer records", bytes.size(),
                                    static_cast<unsigned>(count));
    return false;
  }
  layers.assign(count, TileLayer{});
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t* record = bytes.data() + 16 + 16 * std::size_t{k};
    TileLayer& layer = layers[k];
    const std::uint32_t cells_offset = tilekit::load_u32(record + 4);
    layer.x = tilekit::load_u16(record + 8);
    layer.y = tilekit::load_u16(record + 10);
    layer.width = tilekit::load_u16(record + 12);
    layer.height = tilekit::load_u16(record + 14);
    if (layer.width == 0 || layer.height == 0 || !tilekit::will_paint(merge_set, k)) continue;
    const std::uint64_t cell_bytes = 2 * std::uint64_t{layer.width} * layer.height;
    if (!tilekit::holds(bytes, cells_offset, cell_bytes)) {
      reason = tilekit::format_string("cells of layer %u, %u bytes at offset %u, reach past the end of the file",
                                      k, static_cast<unsigned>(cell_bytes), cells_offset);
      return false;
    }
    layer.cells = bytes.data() + cells_offset;
  }
  return true;
}

void paint_bordered_layer(const TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                          std::uint32_t canvas_width, const tilekit::PaintStep& step) {
  const std::size_t canvas_row = std::size_t{canvas_width} * 4;
  const std::size_t stride = atlas.stride;
  const std::size_t depth = atlas.bytes_per_pixel;
  // Canvas rows are painted one after the other, each from left to right, so the canvas is written
  // as a stream. Every pixel gets its writes in the order of painting the cells one by one, row by
  // row: a cell's spill row is painted before the row below it, its spill column before the cell
  // to its right.
  for (std::size_t r = 0; r < layer.height; ++r) {
    const std::uint8_t* const cells = layer.cells + 2 * r * layer.width;
    const std::size_t y = layer.y + r;  // canvas cell row
    const std::size_t tile_rows = r + 1 == layer.height ? 30 : 31;  // tile rows 1 .. 30 or 31
    for (std::size_t ty = 1; ty <= tile_rows; ++ty) {
      std::uint8_t* const row =
          canvas + (cell_step * y + ty - 1) * canvas_row + cell_step * std::size_t{layer.x} * 4;
      // Tile row 31 lands in the canvas cells below, rows 1 .. 30 in the cell's own.
      const bool spill_row = ty == 31;
      const std::size_t cell_y = spill_row ? y + 1 : y;
      // With clear_first, a canvas row is cleared where no tile lands when it is first reached:
      // at tile row 1 of the top cell row, else as the spill row of the cell row above.
      const bool clear_row = step.clear_first && (ty > 1 || r == 0);
      // Tile pixel (1, ty) of tile (0, 0).
      const std::uint8_t* const tile_row = atlas.pixels.get() + ty * stride + depth;
      for (std::size_t c = 0; c < layer.width; ++c) {
        const std::uint8_t* cell = cells + 2 * c;
        std::uint8_t* target = row + cell_step * 4 * c;
        const std::size_t x = layer.x + c;  // canvas cell column
        if (tilekit::is_empty_cell(cell)) {
          if (clear_row && !step.covered_from_here(x, cell_y)) {
            // The first pixel stays when it holds the spill column of the tile to the left.
            const std::size_t keep = c > 0 && !tilekit::is_empty_cell(cell - 2) ? 1 : 0;
            std::memset(target + keep * 4, 0, (cell_step - keep) * 4);
          }
          continue;
        }
        // Tile columns 1 .. 30 cover the cell unless a later layer paints over it there (rows 1 ..
        // 30) or a tile of this layer or a later one lands there (row 31); column 31 spills into
        // the cell to the right unless this is the layer's last column or a tile covers it.
        const bool body = spill_row ? !step.covered_from_here(x, cell_y) : !step.covered_later(x, cell_y);
        const bool spill = c + 1 < layer.width && !step.covered_from_here(x + 1, cell_y);
        const std::uint8_t* source = tile_row + tile_pitch * (std::size_t{cell[1]} * stride + std::size_t{cell[0]} * depth);
        if (body && spill) {
          tilekit::copy_pixel_run<31>(target, source, depth);
        } else if (body) {
          tilekit::copy_pixel_run<30>(target, source, depth);
        } else if (spill) {
          tilekit::copy_pixel_run<1>(target + cell_step * 4, source + cell_step * depth, depth);
        }
      }
    }
  }
}

}  // namespace tilejoin
