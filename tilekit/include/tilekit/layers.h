// tilekit layer selection and output grouping: the loop over a tile map's layers that both
// programs end with, and the merge set that steers it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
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

// Paints the layers into the canvas and writes the pictures: without merge indices one picture
// per layer, named base_name + "+%03d" + ".bmp"; with them, the listed layers over each other in
// ascending order as one picture named after all their indices. The canvas (4 bytes per pixel,
// rows top-down) must be zero on entry; it is zeroed after each picture. Removes every painted
// index from merge_set, which on return holds only the indices that name no layer.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint);

}  // namespace tilekit
