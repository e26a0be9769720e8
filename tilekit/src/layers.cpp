// The layer loop shared by both programs.
#include "tilekit/layers.h"

#include <algorithm>
#include <cstring>

#include "tilekit/files.h"

namespace tilekit {

MergeSet build_merge_set(const std::vector<std::string>& texts) {
  MergeSet merge_set;
  for (const std::string& text : texts) merge_set.insert(static_cast<std::uint32_t>(parse_number(text.c_str())));
  return merge_set;
}

namespace {

// The loop itself: paint(i, first) paints layer i, `first` for the first layer of a picture, and
// written() runs after each picture.
template <typename Paint, typename Written>
void paint_and_write(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                     const std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                     std::uint32_t height, const Paint& paint, const Written& written) {
  // Decided once: the set may empty while the loop runs, and later layers stay unselected.
  const bool selecting = !merge_set.empty();
  std::string name = base_name;
  bool first = true;
  for (std::uint32_t i = 0; i < layer_count; ++i) {
    if (selecting && merge_set.count(i) == 0) continue;
    paint(i, first);
    first = false;
    name += format_string("+%03d", static_cast<int>(i));
    merge_set.erase(i);
    if (merge_set.empty() || i == layer_count - 1) {
      write_bmp(name + ".bmp", canvas, canvas_byte_size, width, height, 4, bmp_reverse_rows);
      name = base_name;
      first = true;
      written();
    }
  }
}

// Zeroes columns left .. right - 1 of rows top .. bottom - 1, in one run when they span whole rows.
void clear_area(std::uint8_t* canvas, std::uint32_t width, std::uint32_t left, std::uint32_t top,
                std::uint32_t right, std::uint32_t bottom) {
  if (left >= right || top >= bottom) return;
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (left == 0 && right == width) {
    std::memset(canvas + top * row_bytes, 0, (bottom - top) * row_bytes);
    return;
  }
  for (std::size_t y = top; y < bottom; ++y) {
    std::memset(canvas + y * row_bytes + std::size_t{left} * 4, 0, std::size_t{right - left} * 4);
  }
}

// Zeroes the pixels of `dirty` that lie outside `keep`: the rows above and below it, then the
// parts beside it.
void clear_outside(std::uint8_t* canvas, std::uint32_t width, const PixelArea& dirty, const PixelArea& keep) {
  const std::uint32_t top = std::clamp(keep.top, dirty.top, dirty.bottom);
  const std::uint32_t bottom = std::clamp(keep.bottom, top, dirty.bottom);
  const std::uint32_t left = std::clamp(keep.left, dirty.left, dirty.right);
  const std::uint32_t right = std::clamp(keep.right, left, dirty.right);
  if (keep.empty() || top == bottom || left == right) {
    clear_area(canvas, width, dirty.left, dirty.top, dirty.right, dirty.bottom);
    return;
  }
  clear_area(canvas, width, dirty.left, dirty.top, dirty.right, top);
  clear_area(canvas, width, dirty.left, bottom, dirty.right, dirty.bottom);
  clear_area(canvas, width, dirty.left, top, left, bottom);
  clear_area(canvas, width, right, top, dirty.right, bottom);
}

PixelArea bounding_area(const PixelArea& a, const PixelArea& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// For the one picture of a run with merge indices, when it has several layers: per canvas cell,
// the position among them (from 1) of the last with a tile there. Empty when there is no such
// picture, when its positions do not fit 16 bits, or when a layer lies outside the canvas.
std::vector<std::uint16_t> merged_cover(std::uint32_t layer_count, const MergeSet& merge_set,
                                        std::span<const TileLayer> layers, std::uint32_t cell_pixels,
                                        std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> merged;
  for (const std::uint32_t i : merge_set) {
    if (i < layer_count) merged.push_back(i);
  }
  if (merged.size() < 2 || merged.size() > UINT16_MAX || cell_pixels == 0) return {};
  const std::size_t across = width / cell_pixels;
  const std::size_t down = height / cell_pixels;
  std::vector<std::uint16_t> top(across * down, 0);
  std::uint16_t position = 0;
  for (const std::uint32_t i : merged) {
    ++position;
    if (i >= layers.size()) return {};
    const TileLayer& layer = layers[i];
    if (layer.width == 0 || layer.height == 0) continue;
    if (std::size_t{layer.x} + layer.width > across || std::size_t{layer.y} + layer.height > down) return {};
    const std::uint8_t* cell = layer.cells;
    for (std::size_t r = 0; r < layer.height; ++r) {
      std::uint16_t* row = top.data() + (layer.y + r) * across + layer.x;
      for (std::size_t c = 0; c < layer.width; ++c, cell += 2) {
        if (!is_empty_cell(cell)) row[c] = position;
      }
    }
  }
  return top;
}

}  // namespace

void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint) {
  paint_and_write(
      layer_count, merge_set, base_name, canvas, canvas_byte_size, width, height,
      [&](std::uint32_t i, bool) { paint(i); },
      [&] {
        if (canvas_byte_size != 0) std::memset(canvas, 0, canvas_byte_size);
      });
}

void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const StepPaint& paint, std::span<const TileLayer> layers,
                        std::uint32_t cell_pixels) {
  const PixelArea whole{0, 0, width, height};
  // The pixels that may be non-zero: all of them at first, as the canvas may be uninitialised.
  PixelArea dirty = whole;
  PaintStep step;
  const std::vector<std::uint16_t> top = merged_cover(layer_count, merge_set, layers, cell_pixels, width, height);
  if (!top.empty()) {
    step.top = top.data();
    step.cells_across = width / cell_pixels;
  }
  paint_and_write(
      layer_count, merge_set, base_name, canvas, canvas_byte_size, width, height,
      [&](std::uint32_t i, bool first) {
        // Cut to the canvas; a layer without a record could paint anywhere.
        PixelArea area = i < layers.size() ? layer_area(layers[i], cell_pixels) : whole;
        area = {std::min(area.left, width), std::min(area.top, height), std::min(area.right, width),
                std::min(area.bottom, height)};
        if (first) {
          clear_outside(canvas, width, dirty, area);
          dirty = area;
        } else {
          dirty = bounding_area(dirty, area);
        }
        step.clear_first = first;
        step.position = first ? 1 : step.position + 1;
        paint(i, step);
      },
      [] {});
}

}  // namespace tilekit
