// tilekit layers: the canvas extent of a tile map's layers, and the loop over them that both
// programs end with, and the merge set that steers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tilekit/files/bmp_file.h"
#include "tilekit/files/picture_writer.h"
#include "tilekit/render/painting.h"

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

// True when the layer has cells: a layer of zero width or height paints nothing, has no place on
// the canvas and is left out of its extent, wherever it lies.
inline bool has_cells(const TileLayer& layer) { return layer.width != 0 && layer.height != 0; }

// Largest extent of a canvas in cells, in either direction.
inline constexpr std::uint32_t max_canvas_cells = 65535;

using MergeSet = std::set<std::uint32_t>;

// Extent of all layers of non-zero width and height, in cells, for a run on the map at map_path:
// ends the run with "<map_path>: Map too large (<reason>)" when a layer reaches past
// max_canvas_cells or the canvas, at cell_pixels pixels per cell and 4 bytes per pixel, would
// need 2^32 bytes or more.
void require_canvas(const std::string& map_path, const std::vector<TileLayer>& layers, std::uint32_t cell_pixels,
                    std::uint32_t& width_cells, std::uint32_t& height_cells);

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

// The file name of the picture of these layers: base_name, "+%03d" per layer index, extension.
std::string picture_name(const std::string& base_name, const std::vector<std::uint32_t>& layers,
                         const char* extension = ".bmp");

// The file names of all the pictures of picture_groups, in writing order.
std::vector<std::string> picture_names(std::uint32_t layer_count, const MergeSet& merge_set,
                                       const std::string& base_name, const char* extension = ".bmp");

// Refuses, before anything is painted, a merge set with an index that names none of layer_count
// layers: ends the run with "<map_path>: Merge index <n> names no layer" for the smallest such
// index. The programs paint what they can instead; a batch front end asks for this.
void require_merge_layers(const std::string& map_path, std::uint32_t layer_count, const MergeSet& merge_set);

// Paints the layers into the canvas and writes the pictures: without merge indices one picture
// per layer, named base_name + "+%03d" + ".bmp"; with them, the listed layers over each other in
// ascending order as one picture named after all their indices. The canvas (4 bytes per pixel,
// rows top-down) must be zero on entry; it is zeroed after each picture. Removes every painted
// index from merge_set, which on return holds only the indices that name no layer.
void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint);

// A picture that a run wrote: its file name, and the bytes of the file.
struct WrittenPicture {
  std::string name;
  std::uint64_t bytes = 0;
};

// The same pictures, names and merge set handling without a canvas. Each picture is painted in
// bands of about band_bytes of rows, from the bottom up, and each band is written as soon as it is
// painted (write_bmp_bands): painting and writing stay in the processor's caches, and nothing of
// picture size is allocated. `layers` (layer_count of them) give each layer's area at cell_pixels
// pixels per cell, outside which nothing may be painted; a band is cleared only where the one
// before it was painted. The layers of a merged picture are told which cells later ones cover, so
// that each cell is painted about once, and a merged picture that would not be written is not
// painted at all. The pictures go to `writer`, which asks for the bands in its own order; before
// each band `cancel` (when given) is checked, and when set the loop stops with Cancelled. Up to
// writer.pictures_at_once() pictures are written at once, each on a thread of its own with a band
// of its own, so `paint` must be safe to call from several threads; they take their names in
// writing order, and the first failure in writing order ends the loop, dropping the pictures
// after it. A picture whose write finds the disk full (where space cannot be reserved) drops the
// later ones instead, goes on alone, and the loop writes the rest one at a time. Returns the
// pictures written, in writing order, named with the writer's extension.
std::vector<WrittenPicture> write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set,
                                               const std::string& base_name, std::uint32_t width,
                                               std::uint32_t height, const BandPaint& paint,
                                               std::span<const TileLayer> layers, std::uint32_t cell_pixels,
                                               PictureWriter& writer = bmp_file_writer(),
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace tilekit
