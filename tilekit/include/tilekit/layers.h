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

// The pictures that write_layer_groups writes for this layer count and merge set, in writing
// order, each as the indices of its layers in painting order: without merge indices one per
// layer; with them one of the listed layers that name a layer, when every listed index names one
// or the last layer is listed, else none.
std::vector<std::vector<std::uint32_t>> picture_groups(std::uint32_t layer_count, const MergeSet& merge_set);

// The file name of the picture of these layers: base_name, "+%03d" per layer index, ".bmp".
std::string picture_name(const std::string& base_name, const std::vector<std::uint32_t>& layers);

// The file names of all the pictures of picture_groups, in writing order.
std::vector<std::string> picture_names(std::uint32_t layer_count, const MergeSet& merge_set,
                                       const std::string& base_name);

// Paints the layers into the canvas and writes the pictures: without merge indices one picture
// per layer, named base_name + "+%03d" + ".bmp"; with them, the listed layers over each other in
// ascending order as one picture named after all their indices. The canvas (4 bytes per pixel,
// rows top-down) must be zero on entry; it is zeroed after each picture. Removes every painted
// index from merge_set, which on return holds only the indices that name no layer.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint);

// What a paint operation is asked to paint of a layer: a band of canvas rows, and for a picture
// of several layers which cells the later ones cover.
struct PaintStep {
  // Canvas rows first_row .. first_row + row_count - 1; the painter's canvas pointer is row
  // first_row. By default the whole canvas.
  std::uint32_t first_row = 0;
  std::uint32_t row_count = UINT32_MAX;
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

// Bands of rows that write_layer_groups paints and writes hold about this many bytes, at least
// one row: few enough write calls, and small enough to stay in a core's own cache between
// painting and writing (256 KiB measured best of 64 KiB to 2 MiB with 512 KiB of it).
inline constexpr std::size_t band_bytes = std::size_t{256} << 10;

// Paints the part of layer `index` that a PaintStep asks for: paint(index, step, rows), where
// `rows` holds the step's canvas rows.
using BandPaint = std::function<void(std::uint32_t index, const PaintStep& step, std::uint8_t* rows)>;

// The same pictures, names and merge set handling without a canvas. Each picture is painted in
// bands of about band_bytes of rows, from the bottom up, and each band is written as soon as it is
// painted (write_bmp_bands): painting and writing stay in the processor's caches, and nothing of
// picture size is allocated. `layers` (layer_count of them) give each layer's area at cell_pixels
// pixels per cell, outside which nothing may be painted; a band is cleared only where the one
// before it was painted. The layers of a merged picture are told which cells later ones cover, so
// that each cell is painted about once, and a merged picture that would not be written is not
// painted at all.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint32_t width, std::uint32_t height, const BandPaint& paint,
                        std::span<const TileLayer> layers, std::uint32_t cell_pixels);

}  // namespace tilekit
