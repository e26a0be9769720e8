// tilekit painting: what a paint operation is asked to paint of a layer (a band of rows, the
// cells later layers cover), the band size, and the pixel runs and prefetches of the painters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace tilekit {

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
  const std::uint16_t* cover = nullptr;
  std::size_t cells_across = 0;
  std::uint32_t position = 0;

  // True when a later layer of the picture has a tile in canvas cell (x, y), which paints over all
  // of the cell: this layer need not paint there.
  bool covered_later(std::size_t x, std::size_t y) const {
    return cover != nullptr && cover[y * cells_across + x] > position;
  }
  // True when this layer or a later one has a tile in canvas cell (x, y): a tile's spill into the
  // cell need not be painted.
  bool covered_from_here(std::size_t x, std::size_t y) const {
    return cover != nullptr && cover[y * cells_across + x] >= position;
  }
};

// Canvas rows first .. end - 1; none when first >= end.
struct RowRange {
  std::size_t first = 0;
  std::size_t end = 0;
};

// The rows of a layer that a step asks for: those of the layer's canvas rows layer_row ..
// layer_row + row_count - 1 that lie in the step's band. Both painters clip their layer so.
RowRange rows_in_band(const PaintStep& step, std::size_t layer_row, std::size_t row_count);

// Bands of rows that write_layer_groups paints and writes hold about this many bytes, at least
// one row: few enough write calls, and small enough to stay in a core's own cache between
// painting and writing (256 KiB measured best of 64 KiB to 2 MiB with 512 KiB of it).
inline constexpr std::size_t band_bytes = std::size_t{256} << 10;

// Paints the part of layer `index` that a PaintStep asks for: paint(index, step, rows), where
// `rows` holds the step's canvas rows.
using BandPaint = std::function<void(std::uint32_t index, const PaintStep& step, std::uint8_t* rows)>;

// Copies `count` atlas pixels of `depth` bytes into canvas pixels of 4 bytes. Every canvas pixel
// takes the 4 bytes that start at its atlas pixel, whatever the depth. A 32-bit row goes as one
// block of a fixed size, which compilers turn into a few vector moves instead of a copy loop.
template <std::size_t count>
inline void copy_pixel_run(std::uint8_t* target, const std::uint8_t* source, std::size_t depth) {
  if (depth == 4) {
    std::memcpy(target, source, count * 4);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) std::memcpy(target + i * 4, source + i * depth, 4);
}

// Asks for the cache line holding `address` ahead of its use; results do not change. A painter
// can ask for the next row of each tile while copying the current one, which hides much of the
// wait for atlas rows that writing the pictures pushed out of the caches.
inline void prefetch(const std::uint8_t* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace tilekit
