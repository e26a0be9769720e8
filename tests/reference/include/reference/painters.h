// Reference painters: the two programs' painting rules followed pixel by pixel, as the file
// formats state them, for checking the toolkit's painters and the pictures the programs write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace reference {

// An atlas as a painter addresses it: rows top-down, `stride` bytes apart, `depth` bytes per
// pixel. A byte at or past `size` reads as 0, as the zero spare bytes after a decoded atlas do.
struct AtlasView {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t stride = 0;
  std::size_t depth = 0;

  std::uint8_t byte(std::size_t at) const { return at < size ? bytes[at] : 0; }
};

// A layer: its top-left cell on the canvas, its size in cells, and its width x height cells, two
// bytes each (tile column, tile row), row by row; FF FF is an empty cell.
struct LayerView {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* cells = nullptr;
};

// A canvas of 4-byte pixels, rows top-down, canvas_width pixels a row. Each painter paints the
// layer's cells row by row, each row from left to right; an empty cell paints nothing.
//
// tilejoin's bordered tiles, 32 pixels square and laid 30 apart: cell (c, r) copies the 4 atlas
// bytes at tile pixel (tx, ty) to canvas pixel (30 (x + c) + tx - 1, 30 (y + r) + ty - 1), for
// ty = 1 .. 31 (30 in the layer's last row) and tx = 1 .. 31 (30 in its last column).
void paint_bordered_layer(const LayerView& layer, const AtlasView& atlas, std::vector<std::uint8_t>& canvas,
                          std::size_t canvas_width);
// tilejoin2's whole tiles, 16 pixels square: cell (c, r) sets canvas pixel
// (16 (x + c) + m, 16 (y + r) + k) to the 4 bytes at atlas byte (16 row + k) x stride +
// (16 column + m) x depth.
void paint_whole_layer(const LayerView& layer, const AtlasView& atlas, std::vector<std::uint8_t>& canvas,
                       std::size_t canvas_width);

using LayerPainter = void (*)(const LayerView& layer, const AtlasView& atlas, std::vector<std::uint8_t>& canvas,
                              std::size_t canvas_width);

// The canvas extent in cells, across and down: over all layers of non-zero width and height.
std::pair<std::uint32_t, std::uint32_t> extent_cells(const std::vector<LayerView>& layers);

// A picture as a program writes it for one group of layers, rows top-down.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  // 4 per pixel

  // Pixel (x, y) as one packed colour, its first byte lowest.
  std::uint32_t pixel(std::size_t x, std::size_t y) const;
};

// The picture of the group `painted` (layer indices in painting order): a zero canvas of
// cell_pixels per cell over the extent of all the layers, painted with `paint`.
Canvas paint_picture(const std::vector<LayerView>& layers, const std::vector<std::uint32_t>& painted,
                     const AtlasView& atlas, std::uint32_t cell_pixels, LayerPainter paint);

}  // namespace reference
