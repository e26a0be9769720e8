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
      reason = tilekit::format_string("cells of layer %u, %llu bytes at offset %u, reach past the end of the file",
                                      k, static_cast<unsigned long long>(cell_bytes), cells_offset);
      return false;
    }
    layer.cells = bytes.data() + cells_offset;
  }
  return true;
}

void paint_bordered_layer(const TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                          std::uint32_t canvas_width) {
  const std::size_t canvas_row = std::size_t{canvas_width} * 4;
  const std::size_t stride = atlas.stride;
  const std::size_t depth = atlas.bytes_per_pixel;
  for (std::size_t r = 0; r < layer.height; ++r) {
    const std::size_t tile_rows = r + 1 == layer.height ? 30 : 31;  // tile rows 1 .. 30 or 31
    for (std::size_t c = 0; c < layer.width; ++c) {
      const std::uint8_t* cell = layer.cells + 2 * (r * layer.width + c);
      if (tilekit::is_empty_cell(cell)) continue;
      const std::size_t tile_columns = c + 1 == layer.width ? 30 : 31;  // tile columns 1 .. 30 or 31
      // Tile pixel (1, 1) in the atlas, and the top-left pixel of the cell's square on the canvas.
      const std::uint8_t* source = atlas.pixels.get() + (tile_pitch * std::size_t{cell[1]} + 1) * stride +
                                   (tile_pitch * std::size_t{cell[0]} + 1) * depth;
      std::uint8_t* target =
          canvas + cell_step * (layer.y + r) * canvas_row + cell_step * (layer.x + c) * 4;
      for (std::size_t ty = 0; ty < tile_rows; ++ty, source += stride, target += canvas_row) {
        tilekit::copy_pixel_run(target, source, tile_columns, depth);
      }
    }
  }
}

}  // namespace tilejoin
