// tilekit layer selection and output grouping: the loop over a tile map's layers that both
// programs end with, and the merge set that steers it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tilekit {

// One layer of a tile map: its canvas position and size in cells, and its first cell inside the
// tile map buffer. Cells follow row by row, 2 bytes each: tile column, tile row; 0xFF 0xFF is empty.
struct TileLayer {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  const std::uint8_t* cells = nullptr;
};

inline bool is_empty_cell(const std::uint8_t* cell) { return cell[0] == 0xFF && cell[1] == 0xFF; }

// A rectangle of canvas pixels: columns left .. right - 1, rows top .. bottom - 1.
struct PixelArea {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;

  bool empty() const { return left >= right || top >= bottom; }
};

// The pixels under a layer's cells at cell_pixels pixels per cell; empty for a layer of zero size.
inline PixelArea layer_area(const TileLayer& layer, std::uint32_t cell_pixels) {
  if (layer.width == 0 || layer.height == 0) return {};
  return {layer.x * cell_pixels, layer.y * cell_pixels, (std::uint32_t{layer.x} + layer.width) * cell_pixels,
          (std::uint32_t{layer.y} + layer.height) * cell_pixels};
}

// Largest extent of a canvas in cells, in either direction.
inline constexpr std::uint32_t max_canvas_cells = 65535;

using MergeSet = std::set<std::uint32_t>;

// Builds the merge set from merge index texts: each converted like atol (parse_number) and taken
// as an unsigned 32-bit value, so "-1" becomes 4294967295. No text is refused.
MergeSet build_merge_set(const std::vector<std::string>& texts);

// True when a run with this merge set paints layer `index`: every layer without merge indices,
// only the listed ones with them.
inline bool will_paint(const MergeSet& merge_set, std::uint32_t index) {
  return merge_set.empty() || merge_set.count(index) != 0;
}

// Paints the layers into the canvas and writes the pictures: without merge indices one picture
// per layer, named base_name + "+%03d" + ".bmp"; with them, the listed layers over each other in
// ascending order as one picture named after all their indices. The canvas (4 bytes per pixel,
// rows top-down) must be zero on entry; it is zeroed after each picture. Removes every painted
// index from merge_set, which on return holds only the indices that name no layer.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint);

// How a paint operation paints one layer of a picture.
struct PaintStep {
  // Clear the layer's area while painting, so that it shows this layer alone whatever the canvas
  // held there. Pixels that a later layer of the picture paints over may be left as they were.
  bool clear_first = false;
  // For a picture of several layers: the position among them (from 1) of the last layer with a
  // tile in each canvas cell, 0 for none, row by row across cells_across cells; and this layer's
  // position. Without it (nullptr) nothing is known about later layers.
  const std::uint16_t* top = nullptr;
  std::size_t cells_across = 0;
  std::uint32_t position = 0;

  // True when a later layer of the picture has a tile in canvas cell (x, y), which paints over all
  // of the cell: this layer need not paint there.
  bool covered_later(std::size_t x, std::size_t y) const {
    return top != nullptr && top[y * cells_across + x] > position;
  }
  // True when this layer or a later one has a tile in canvas cell (x, y): a tile's spill into the
  // cell need not be painted.
  bool covered_from_here(std::size_t x, std::size_t y) const {
    return top != nullptr && top[y * cells_across + x] >= position;
  }
};

// A paint operation that follows a PaintStep: paint(index, step).
using StepPaint = std::function<void(std::uint32_t index, const PaintStep& step)>;

// The same loop and pictures for a canvas that is never cleared as a whole, so it may be
// uninitialised on entry. layers (layer_count of them) give each layer's area at cell_pixels
// pixels per cell (layer_area); nothing may be painted outside it. The first layer of each
// picture is painted with clear_first, and what earlier pictures painted outside its area is
// cleared just before, so clearing costs at most the area the previous picture touched and
// nothing where the next picture paints over it. The layers of a merged picture are told which
// cells later ones cover, so that each canvas cell is painted about once. On return the canvas
// holds the last layers painted.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const StepPaint& paint, std::span<const TileLayer> layers,
                        std::uint32_t cell_pixels);

}  // namespace tilekit
