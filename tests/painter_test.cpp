// Both programs' painters in bands of rows and with the cover of a merged picture: for random
// stacks of layers at every atlas depth, painting band by band and leaving out what later layers
// cover gives exactly the canvas of plain painting, one whole layer after the other. (Plain
// painting itself is checked against reference painters in the end-to-end tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "grid_map.h"
#include "layer_table.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace {

using tilekit::TileLayer;

// A top-down atlas of random bytes holding columns x rows tiles of tile_pixels, a few pixels
// larger than they need, with the spare bytes the painters may read past its end.
tilekit::Atlas random_atlas(std::mt19937& random, std::uint32_t columns, std::uint32_t rows,
                            std::uint32_t tile_pixels, std::uint32_t depth) {
  tilekit::Atlas atlas;
  atlas.width = static_cast<std::uint32_t>(columns * tile_pixels + random() % 5);
  atlas.height = rows * tile_pixels + random() % 5;
  atlas.bytes_per_pixel = depth;
  atlas.stride = (atlas.width * depth + 3) & ~3u;
  atlas.byte_size = std::uint64_t{atlas.stride} * atlas.height;
  atlas.pixels = std::make_unique<std::uint8_t[]>(atlas.byte_size + tilekit::bmp_spare_bytes);
  for (std::uint64_t i = 0; i < atlas.byte_size; ++i) atlas.pixels[i] = static_cast<std::uint8_t>(random());
  return atlas;
}

struct Stack {
  std::vector<std::vector<std::uint8_t>> cells;
  std::vector<TileLayer> layers;
  std::uint32_t across = 0;  // canvas extent in cells
  std::uint32_t down = 0;
};

// 2 to 5 layers of up to 6 x 6 cells at up to (5, 5), a third of the cells empty, some layers of
// zero size; they overlap often, so later layers cover parts of earlier ones.
Stack random_stack(std::mt19937& random, std::uint32_t columns, std::uint32_t rows) {
  const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  Stack stack;
  const std::uint32_t count = 2 + below(4);
  stack.cells.resize(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto width = static_cast<std::uint16_t>(below(7));
    const auto height = static_cast<std::uint16_t>(below(7));
    for (std::uint32_t n = 0; n < std::uint32_t{width} * height; ++n) {
      const bool empty = below(3) == 0;
      stack.cells[k].push_back(empty ? 0xFF : static_cast<std::uint8_t>(below(columns)));
      stack.cells[k].push_back(empty ? 0xFF : static_cast<std::uint8_t>(below(rows)));
    }
    const TileLayer layer{static_cast<std::uint16_t>(below(6)), static_cast<std::uint16_t>(below(6)), width, height,
                          stack.cells[k].data()};
    stack.layers.push_back(layer);
    if (width != 0 && height != 0) {
      stack.across = std::max<std::uint32_t>(stack.across, std::uint32_t{layer.x} + width);
      stack.down = std::max<std::uint32_t>(stack.down, std::uint32_t{layer.y} + height);
    }
  }
  return stack;
}

using Painter = std::function<void(const TileLayer&, const tilekit::Atlas&, std::uint8_t*, std::uint32_t,
                                   const tilekit::PaintStep&)>;

// Paints the stack plainly, then in random bands with its cover, and compares the canvases.
void expect_banded_equals_plain(std::mt19937& random, const Stack& stack, const tilekit::Atlas& atlas,
                                std::uint32_t cell_pixels, const Painter& paint) {
  const std::uint32_t width = stack.across * cell_pixels;
  const std::uint32_t height = stack.down * cell_pixels;
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::vector<std::uint8_t> plain(row_bytes * height, 0);
  for (const TileLayer& layer : stack.layers) paint(layer, atlas, plain.data(), width, tilekit::PaintStep{});

  // The cover: per canvas cell, the position (from 1) of the last layer with a tile there.
  std::vector<std::uint16_t> top(std::size_t{stack.across} * stack.down, 0);
  for (std::size_t k = 0; k < stack.layers.size(); ++k) {
    const TileLayer& layer = stack.layers[k];
    for (std::size_t n = 0; n < std::size_t{layer.width} * layer.height; ++n) {
      if (layer.cells[2 * n] == 0xFF && layer.cells[2 * n + 1] == 0xFF) continue;
      top[(layer.y + n / layer.width) * stack.across + layer.x + n % layer.width] = static_cast<std::uint16_t>(k + 1);
    }
  }
  std::vector<std::uint8_t> banded(row_bytes * height, 0);
  tilekit::PaintStep step;
  step.cover = top.data();
  step.cells_across = stack.across;
  for (std::uint32_t first = 0; first < height; first += step.row_count) {
    step.first_row = first;
    step.row_count = std::min(1 + static_cast<std::uint32_t>(random() % 13), height - first);
    for (std::size_t k = 0; k < stack.layers.size(); ++k) {
      step.position = static_cast<std::uint32_t>(k + 1);
      paint(stack.layers[k], atlas, banded.data() + first * row_bytes, width, step);
    }
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    if (!std::equal(plain.begin() + static_cast<std::ptrdiff_t>(i), plain.begin() + static_cast<std::ptrdiff_t>(i + 4),
                    banded.begin() + static_cast<std::ptrdiff_t>(i)) &&
        wrong++ < 3) {
      ADD_FAILURE() << "canvas pixel " << i / 4 % width << ", " << i / 4 / width;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Painters, BorderedTilesInBandsWithTheirCoverMatchPlainPainting) {
  std::mt19937 random(7051);
  for (const std::uint32_t depth : {4u, 3u, 2u, 1u}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message() << 8 * depth << " bits, round " << round);
      const tilekit::Atlas atlas = random_atlas(random, 3, 2, tilejoin::tile_pitch, depth);
      const Stack stack = random_stack(random, 3, 2);
      expect_banded_equals_plain(random, stack, atlas, tilejoin::cell_step, tilejoin::paint_bordered_layer);
    }
  }
}

TEST(Painters, GridTilesInBandsWithTheirCoverMatchPlainPainting) {
  std::mt19937 random(7052);
  for (const std::uint32_t depth : {4u, 3u, 2u, 1u}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message() << 8 * depth << " bits, round " << round);
      const tilekit::Atlas atlas = random_atlas(random, 4, 5, tilejoin2::tile_size, depth);
      const Stack stack = random_stack(random, 4, 5);
      expect_banded_equals_plain(random, stack, atlas, tilejoin2::tile_size, tilejoin2::paint_grid_layer);
    }
  }
}

}  // namespace
