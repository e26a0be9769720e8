// Reference painters (see painters.h).
#include "reference/painters.h"

#include <algorithm>

namespace reference {

namespace {

// Copies the 4 atlas bytes from `source` on to canvas pixel (x, y).
void copy_pixel(const AtlasView& atlas, std::size_t source, std::vector<std::uint8_t>& canvas,
                std::size_t canvas_width, std::size_t x, std::size_t y) {
  // The canvas must already cover (x, y). Only the source may run past its end, where
  // AtlasView::byte gives 0.
  const std::size_t target = 4 * (y * canvas_width + x);
  for (std::size_t j = 0; j < 4; ++j) canvas[target + j] = atlas.byte(source + j);
}

// Both bytes must be FF: FF 00 is still a tile, in column 255 of row 0.
bool empty_cell(const std::uint8_t* cell) { return cell[0] == 0xFF && cell[1] == 0xFF; }

}  // namespace

void paint_bordered_layer(const LayerView& layer, const AtlasView& atlas, std::vector<std::uint8_t>& canvas,
                          std::size_t canvas_width) {
  for (std::size_t r = 0; r < layer.height; ++r) {
    for (std::size_t c = 0; c < layer.width; ++c) {
      const std::uint8_t* cell = layer.cells + 2 * (r * layer.width + c);
      if (empty_cell(cell)) continue;
      // Tiles are 30 apart but paint 31 pixels, so each runs one pixel into the next cell: tx = 31
      // of cell 0 and tx = 1 of cell 1 both land on x = 30. The later cell wins there unless it is
      // empty. The last row and column stop at 30, or they would leave the layer's extent.
      const std::size_t last_ty = r + 1 == layer.height ? 30 : 31;
      const std::size_t last_tx = c + 1 == layer.width ? 30 : 31;
      for (std::size_t ty = 1; ty <= last_ty; ++ty) {
        for (std::size_t tx = 1; tx <= last_tx; ++tx) {
          // Tile (2, 1) at tx = ty = 1 reads row 33, pixel 65 of the atlas.
          const std::size_t source = (32 * std::size_t{cell[1]} + ty) * atlas.stride + (32 * std::size_t{cell[0]} + tx) * atlas.depth;
          copy_pixel(atlas, source, canvas, canvas_width, 30 * (layer.x + c) + tx - 1, 30 * (layer.y + r) + ty - 1);
        }
      }
    }
  }
}

void paint_whole_layer(const LayerView& layer, const AtlasView& atlas, std::vector<std::uint8_t>& canvas,
                       std::size_t canvas_width) {
  for (std::size_t r = 0; r < layer.height; ++r) {
    for (std::size_t c = 0; c < layer.width; ++c) {
      const std::uint8_t* cell = layer.cells + 2 * (r * layer.width + c);
      if (empty_cell(cell)) continue;
      for (std::size_t k = 0; k < 16; ++k) {
        for (std::size_t m = 0; m < 16; ++m) {
          // No border is skipped here: tile (2, 1) covers atlas pixels 32 to 47 across and 16 to
          // 31 down.
          const std::size_t source = (16 * std::size_t{cell[1]} + k) * atlas.stride + (16 * std::size_t{cell[0]} + m) * atlas.depth;
          copy_pixel(atlas, source, canvas, canvas_width, 16 * (layer.x + c) + m, 16 * (layer.y + r) + k);
        }
      }
    }
  }
}

std::pair<std::uint32_t, std::uint32_t> extent_cells(const std::vector<LayerView>& layers) {
  std::uint32_t across = 0;
  std::uint32_t down = 0;
  for (const LayerView& layer : layers) {
    // A layer without cells must not stretch the canvas, however far out its corner lies.
    if (layer.width == 0 || layer.height == 0) continue;
    across = std::max(across, layer.x + layer.width);
    down = std::max(down, layer.y + layer.height);
  }
  return {across, down};
}

std::uint32_t Canvas::pixel(std::size_t x, std::size_t y) const {
  const std::uint8_t* p = bytes.data() + 4 * (y * width + x);
  // Each byte is widened to unsigned before its shift, so a fourth byte of 0x80 or more cannot
  // reach a sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Canvas paint_picture(const std::vector<LayerView>& layers, const std::vector<std::uint32_t>& painted,
                     const AtlasView& atlas, std::uint32_t cell_pixels, LayerPainter paint) {
  // The extent covers unpainted layers too, so the pictures of different groups of the same layers
  // have one size.
  const auto [across, down] = extent_cells(layers);
  Canvas canvas;
  canvas.width = cell_pixels * across;
  canvas.height = cell_pixels * down;
  canvas.bytes.assign(4 * std::size_t{canvas.width} * canvas.height, 0);
  // The order matters, as a later layer covers earlier ones. An index outside `layers` throws.
  for (const std::uint32_t k : painted) paint(layers.at(k), atlas, canvas.bytes, canvas.width);
  return canvas;
}

}  // namespace reference
