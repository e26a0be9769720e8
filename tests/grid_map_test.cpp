// Unit tests of tilejoin2's grid map decoder, atlas stacking and 16-pixel tile painter, on small
// byte fixtures built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "grid_map.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"
#include "test_support.h"

namespace {

using testing_support::put_u16;
using tilekit::TileLayer;

constexpr std::uint8_t E = 0xFF;  // both bytes of an empty cell

std::vector<TileLayer> decode_ok(const std::vector<std::uint8_t>& bytes) {
  std::vector<TileLayer> layers;
  try {
    tilejoin2::decode_grid_map("m", bytes, layers);
  } catch (const tilekit::Failure& failure) {
    ADD_FAILURE() << failure.what();
  }
  return layers;
}

// The reason of the refusal "m: Invalid grid map (<reason>)".
std::string decode_refused(const std::vector<std::uint8_t>& bytes) {
  std::vector<TileLayer> layers;
  const std::string prefix = "m: Invalid grid map (";
  try {
    tilejoin2::decode_grid_map("m", bytes, layers);
  } catch (const tilekit::Failure& failure) {
    const std::string message = failure.what();
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(message.substr(message.size() - 2), ")\n");
    return message.substr(prefix.size(), message.size() - prefix.size() - 2);
  }
  ADD_FAILURE() << "not refused: " << bytes.size() << " bytes";
  return {};
}

void expect_layer(const TileLayer& layer, unsigned x, unsigned y, unsigned width, unsigned height,
                  const std::uint8_t* cells) {
  EXPECT_EQ(layer.x, x);
  EXPECT_EQ(layer.y, y);
  EXPECT_EQ(layer.width, width);
  EXPECT_EQ(layer.height, height);
  EXPECT_EQ(layer.cells, cells) << "cells must point into the file buffer";
}

void put_cells(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& cells) {
  out.insert(out.end(), cells.begin(), cells.end());
}

void put_patch(std::vector<std::uint8_t>& out, unsigned x, unsigned y, unsigned width, unsigned height,
               const std::vector<std::uint8_t>& cells) {
  put_u16(out, x);
  put_u16(out, y);
  put_u16(out, width);
  put_u16(out, height);
  put_cells(out, cells);
}

void pad_to(std::vector<std::uint8_t>& out, std::size_t size) { out.resize(size, 0xEE); }

// Base grid 2 x 1, two patches: patch 0 (1 x 1) at byte 16, patch 1 (2 x 2) at byte 28.
std::vector<std::uint8_t> two_patch_map() {
  std::vector<std::uint8_t> map;
  put_u16(map, 2);
  put_u16(map, 1);
  put_cells(map, {1, 2, 3, 4});
  put_u16(map, 2);   // byte 8
  put_u16(map, 4);   // byte 10: 16
  put_u16(map, 7);   // byte 12: 28
  pad_to(map, 16);
  put_patch(map, 5, 6, 1, 1, {7, 8});  // 16 .. 25
  pad_to(map, 28);
  put_patch(map, 9, 10, 2, 2, {0, 0, E, E, 0xFF, 0, 0, 0xFF});  // 28 .. 43
  return map;
}

// One grid map layout and the layers it decodes to. Each layer checked is given by its index,
// position, size and the offset of its cells in the file (they must point into the file buffer).
struct LayoutCase {
  const char* what;
  std::vector<std::uint8_t> map;
  std::size_t size;         // the whole file, as the layout is laid out
  std::size_t layer_count;  // the base grid and one layer per patch
  struct Layer {
    std::size_t index;
    unsigned x, y, width, height;
    std::size_t cells_at;
  };
  std::vector<Layer> layers;
};

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 3);
    put_u16(map, 2);
    put_cells(map, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, E, E});
    put_u16(map, 0);
    cases.push_back({"PatchCountZeroGivesTheBaseGridAlone", map, 18, 1, {{0, 0, 0, 3, 2, 4}}});
  }
  {
    // 4 + 2 x W x H + 2 bytes, the last two 0: nothing is missing.
    std::vector<std::uint8_t> map;
    put_u16(map, 1);
    put_u16(map, 1);
    put_cells(map, {4, 5});
    put_u16(map, 0);
    cases.push_back({"CompleteMapOfOneLayerEndsWithItsZeroPatchCount", map, 8, 1, {{0, 0, 0, 1, 1, 4}}});
  }
  // ZeroSizeBaseGridPutsThePatchCountAtOffsetFour, at three sizes.
  for (const auto& [width, height] : {std::pair{0u, 5u}, std::pair{7u, 0u}, std::pair{0u, 0u}}) {
    std::vector<std::uint8_t> map;
    put_u16(map, width);
    put_u16(map, height);
    put_u16(map, 1);  // patch count at 4
    put_u16(map, 2);  // table at 6: record at 8
    put_patch(map, 1, 2, 1, 1, {3, 4});
    cases.push_back({"ZeroSizeBaseGridPutsThePatchCountAtOffsetFour", map, 18, 2,
                     {{0, 0, 0, width, height, 4}, {1, 1, 2, 1, 1, 16}}});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 1);
    put_u16(map, 1);
    put_cells(map, {0, 0});
    put_u16(map, 1);  // byte 6
    put_u16(map, 5);  // byte 8: record at 20, not at 5
    pad_to(map, 20);
    put_patch(map, 11, 12, 2, 1, {1, 0, 0, 1});
    cases.push_back({"OffsetEntriesCountInUnitsOfFourBytes", map, 32, 2, {{1, 11, 12, 2, 1, 28}}});
  }
  {
    // The record of patch 1 is stored before the record of patch 0, and patch 2 before the table.
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 3);   // byte 4
    put_u16(map, 20);  // byte 6: patch 0 at 80
    put_u16(map, 4);   // byte 8: patch 1 at 16
    put_u16(map, 1);   // byte 10: patch 2 at 4, overlapping the table
    pad_to(map, 16);
    put_patch(map, 1, 1, 1, 1, {1, 1});
    pad_to(map, 80);
    put_patch(map, 0, 0, 2, 1, {0, 0, 0, 0});
    // Patch 2 at byte 4: x = patch count 3, y = entry 20, width = entry 4, height = entry 1,
    // cells at 12.
    cases.push_back({"PatchesComeInTableOrderWhereverTheirRecordsLie", map, 92, 4,
                     {{1, 0, 0, 2, 1, 88}, {2, 1, 1, 1, 1, 24}, {3, 3, 20, 4, 1, 12}}});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 1);
    put_u16(map, 1);
    put_cells(map, {0, 0});
    put_u16(map, 2);
    put_u16(map, 3);
    put_u16(map, 3);
    pad_to(map, 12);
    put_patch(map, 2, 3, 1, 2, {1, 1, 2, 2});
    cases.push_back({"EqualEntriesGiveIdenticalLayers", map, 24, 3, {{1, 2, 3, 1, 2, 20}, {2, 2, 3, 1, 2, 20}}});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 1);
    put_u16(map, 1);
    put_cells(map, {0, 0});
    put_u16(map, 3);
    put_u16(map, 4);   // 16
    put_u16(map, 7);   // 28
    put_u16(map, 9);   // 36
    pad_to(map, 16);
    put_patch(map, 300, 65535, 2, 1, {1, 1, 2, 2});
    pad_to(map, 28);
    put_patch(map, 40, 50, 0, 9, {});  // zero width: no cells, keeps its index
    pad_to(map, 36);
    put_patch(map, 60, 70, 3, 0, {});
    cases.push_back({"PatchesBeyondTheBaseGridAndZeroSizePatchesAreKept", map, 44, 4,
                     {{1, 300, 65535, 2, 1, 24}, {2, 40, 50, 0, 9, 36}, {3, 60, 70, 3, 0, 44}}});
  }
  return cases;
}

TEST(DecodeGridMap, DecodesEachLayoutIntoItsLayers) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(::testing::Message() << c.what << ", " << c.map.size() << " bytes");
    ASSERT_EQ(c.map.size(), c.size);
    const auto layers = decode_ok(c.map);
    ASSERT_EQ(layers.size(), c.layer_count);
    for (const LayoutCase::Layer& want : c.layers) {
      SCOPED_TRACE(::testing::Message() << "layer " << want.index);
      expect_layer(layers[want.index], want.x, want.y, want.width, want.height, c.map.data() + want.cells_at);
    }
  }
}

TEST(DecodeGridMap, TrailingBytesAreIgnored) {
  const std::vector<std::uint8_t> map = two_patch_map();
  std::vector<std::uint8_t> longer = map;
  longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto layers = decode_ok(map);
  const auto longer_layers = decode_ok(longer);
  ASSERT_EQ(layers.size(), 3u);
  ASSERT_EQ(longer_layers.size(), 3u);
  expect_layer(layers[0], 0, 0, 2, 1, map.data() + 4);
  expect_layer(layers[1], 5, 6, 1, 1, map.data() + 24);
  expect_layer(layers[2], 9, 10, 2, 2, map.data() + 36);
  for (std::size_t k = 0; k < 3; ++k) {
    expect_layer(longer_layers[k], layers[k].x, layers[k].y, layers[k].width, layers[k].height,
                 longer.data() + (layers[k].cells - map.data()));
  }
}

TEST(DecodeGridMap, EveryCutOfTheStructureIsRefused) {
  // two_patch_map needs all 44 bytes: every shorter prefix lacks part of it.
  const std::vector<std::uint8_t> map = two_patch_map();
  ASSERT_EQ(map.size(), 44u);
  for (std::size_t size = 0; size < map.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> cut(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(decode_refused(cut).empty());
  }
}

TEST(DecodeGridMap, EachTruncationIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    cases.push_back({"no size fields", {}, "0 bytes cannot hold the base grid size"});
    cases.push_back({"one byte", {1}, "1 byte cannot hold the base grid size"});
    cases.push_back({"height cut", {1, 0, 1}, "3 bytes cannot hold the base grid size"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 2);
    put_u16(map, 2);
    put_cells(map, {0, 0, 0, 0, 0});
    cases.push_back({"base cells cut", map, "9 bytes cannot hold a base grid of 2 x 2 cells and the patch count"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 1);
    put_u16(map, 2);
    put_cells(map, {0, 0, 0, 0});
    cases.push_back({"patch count missing", map,
                     "8 bytes cannot hold a base grid of 1 x 2 cells and the patch count"});
    map.push_back(0);
    cases.push_back({"patch count cut", map, "9 bytes cannot hold a base grid of 1 x 2 cells and the patch count"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 65535);
    put_u16(map, 65535);
    cases.push_back({"huge base grid", map,
                     "4 bytes cannot hold a base grid of 65535 x 65535 cells and the patch count"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 3);
    put_u16(map, 4);
    put_u16(map, 4);
    map.push_back(4);
    cases.push_back({"offset table cut", map, "11 bytes cannot hold the offsets of 3 patches"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 1);
    map.push_back(3);
    cases.push_back({"offset of the only patch cut", map, "7 bytes cannot hold the offsets of 1 patch"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 2);
    put_u16(map, 3);      // 12: whole header and cells in the file
    put_u16(map, 65535);  // 262140: far past the end
    pad_to(map, 12);
    put_patch(map, 0, 0, 1, 1, {0, 0});
    cases.push_back({"patch header far past the end", map,
                     "patch 1 at offset 262140 reaches past the end of the file"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 1);
    put_u16(map, 3);  // 12
    pad_to(map, 12);
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 0);
    map.push_back(0);  // height cut: 7 of the 8 header bytes
    cases.push_back({"patch header cut", map, "patch 0 at offset 12 reaches past the end of the file"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 1);
    put_u16(map, 2);  // 8
    put_patch(map, 0, 0, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 11 of 12 cell bytes
    cases.push_back({"patch cells cut", map,
                     "cells of patch 0, 2 x 3 at offset 8, reach past the end of the file"});
  }
  {
    std::vector<std::uint8_t> map;
    put_u16(map, 0);
    put_u16(map, 0);
    put_u16(map, 1);
    put_u16(map, 2);  // 8
    put_patch(map, 0, 0, 65535, 65535, {0, 0});
    cases.push_back({"patch of huge size", map,
                     "cells of patch 0, 65535 x 65535 at offset 8, reach past the end of the file"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_refused(c.bytes), c.reason);
  }
}

TEST(LoadGridMap, ReadsTheFileWholeAndDecodesItInPlace) {
  const testing_support::TempDir dir;
  const std::vector<std::uint8_t> map = two_patch_map();
  testing_support::write_file(dir / "m.dat", map);
  std::vector<std::uint8_t> buffer;
  std::vector<TileLayer> layers;
  tilejoin2::load_grid_map((dir / "m.dat").string(), buffer, layers);
  EXPECT_EQ(buffer, map);
  ASSERT_EQ(layers.size(), 3u);
  expect_layer(layers[0], 0, 0, 2, 1, buffer.data() + 4);
  expect_layer(layers[2], 9, 10, 2, 2, buffer.data() + 36);
}

TEST(LoadGridMapDeathTest, TruncatedFileEndsTheRunNamingIt) {
  const testing_support::TempDir dir;
  std::vector<std::uint8_t> map = two_patch_map();
  map.pop_back();
  const std::string path = (dir / "m.dat").string();
  testing_support::write_file(path, map);
  std::vector<std::uint8_t> buffer;
  std::vector<TileLayer> layers;
  // Compared as text, not as a pattern: a Windows path is full of backslashes.
  const std::string message =
      path + ": Invalid grid map (cells of patch 1, 2 x 2 at offset 28, reach past the end of the file)\n";
  EXPECT_EXIT(testing_support::as_program([&] { tilejoin2::load_grid_map(path, buffer, layers); }), testing_support::exited_with_failure(),
              ::testing::Matcher<const std::string&>(message));
}

// ---- stacking ----

// Byte j of the test colour of pixel x of top-down row `row` of a combined atlas.
std::uint8_t atlas_byte(std::uint32_t x, std::uint32_t row, std::uint32_t j) {
  return testing_support::colour_byte(testing_support::atlas_colour(x, row), j);
}

constexpr std::uint8_t row_fill = 0xA5;  // the fill bytes at the end of each row

std::uint32_t stride_of(std::uint32_t width, std::uint32_t depth) { return (width * depth + 3u) & ~3u; }

// A BMP file holding rows first_row .. first_row + height - 1 of the test colours, stored
// bottom-up or top-down, each row filled out with row_fill.
std::vector<std::uint8_t> atlas_file(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                     std::uint32_t first_row, bool top_down) {
  const reference::AtlasRows rows =
      reference::atlas_rows(width, height, static_cast<std::uint16_t>(8 * depth), first_row, row_fill);
  return testing_support::encode_bmp(rows.file(0, height, top_down));
}

TEST(StackAtlases, PutsTheFirstAtlasUprightAboveTheSecond) {
  struct Case {
    std::uint32_t width, depth, first_rows, second_rows;
    bool first_top_down, second_top_down;
  };
  for (const Case& c : {Case{2, 4, 32, 48, false, false}, Case{2, 4, 32, 48, true, false},
                        Case{2, 4, 32, 48, false, true}, Case{3, 3, 32, 48, true, true},
                        Case{5, 1, 16, 16, false, false}, Case{3, 2, 16, 0, false, false},
                        Case{1, 4, 0, 16, false, true}, Case{4, 4, 0, 0, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " pixels at " << c.depth << " bytes, " << c.first_rows
                                      << (c.first_top_down ? " top-down" : "") << " over " << c.second_rows
                                      << (c.second_top_down ? " top-down" : "") << " rows");
    const std::vector<std::uint8_t> first_file = atlas_file(c.width, c.first_rows, c.depth, 0, c.first_top_down);
    const std::vector<std::uint8_t> second_file =
        atlas_file(c.width, c.second_rows, c.depth, c.first_rows, c.second_top_down);
    const std::uint32_t stride = stride_of(c.width, c.depth);
    const tilekit::Atlas combined = tilejoin2::stack_atlases(tilekit::bmp_in_memory("first", first_file, 0),
                                                             tilekit::bmp_in_memory("second", second_file, 0));

    const std::uint32_t rows = c.first_rows + c.second_rows;
    EXPECT_EQ(combined.width, static_cast<std::int32_t>(c.width));
    EXPECT_EQ(combined.height, rows);
    EXPECT_EQ(combined.bytes_per_pixel, c.depth);
    EXPECT_EQ(combined.stride, stride);
    ASSERT_EQ(combined.byte_size, std::uint64_t{stride} * rows);
    ASSERT_NE(combined.pixels.get(), nullptr);
    std::size_t wrong = 0;
    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint32_t at = 0; at < stride; ++at) {
        const std::uint8_t want = at < c.width * c.depth ? atlas_byte(at / c.depth, row, at % c.depth) : row_fill;
        if (combined.pixels[std::size_t{row} * stride + at] != want && wrong++ < 5) {
          ADD_FAILURE() << "combined row " << row << ", byte " << at;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    for (std::uint32_t j = 0; j < tilekit::bmp_spare_bytes; ++j) {
      EXPECT_EQ(combined.pixels[combined.byte_size + j], 0) << "spare byte " << j;
    }
  }
}

// ---- painting ----

// A top-down combined atlas whose bytes are never 0 (fill bytes included), so that the zero read
// past its end shows.
tilekit::Atlas combined_atlas(std::uint32_t width, std::uint32_t height, std::uint32_t depth) {
  tilekit::Atlas atlas;
  atlas.width = width;
  atlas.height = height;
  atlas.bytes_per_pixel = depth;
  atlas.stride = stride_of(width, depth);
  atlas.byte_size = std::uint64_t{atlas.stride} * height;
  atlas.pixels = std::make_unique<std::uint8_t[]>(atlas.byte_size + tilekit::bmp_spare_bytes);  // spare bytes 0
  for (std::size_t i = 0; i < atlas.byte_size; ++i) atlas.pixels[i] = static_cast<std::uint8_t>(1 + (i * 37 + i / 251) % 254);
  return atlas;
}

// The painting rule pixel by pixel (reference::paint_whole_layer): canvas pixel
// (16(x + c) + m, 16(y + r) + k) takes the four bytes at atlas byte (16 tr + k) x stride +
// (16 tc + m) x depth; bytes past the atlas read 0.
void paint_reference(const TileLayer& layer, const tilekit::Atlas& atlas, std::vector<std::uint8_t>& canvas,
                     std::size_t canvas_width) {
  reference::paint_whole_layer({layer.x, layer.y, layer.width, layer.height, layer.cells},
                               {atlas.pixels.get(), atlas.byte_size, atlas.stride, atlas.bytes_per_pixel}, canvas,
                               canvas_width);
}

std::size_t count_differences(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i] && wrong++ < 5) ADD_FAILURE() << "canvas byte " << i << " (pixel " << i / 4 << ")";
  }
  return wrong + (got.size() == want.size() ? 0 : 1);
}

TEST(PaintGridLayer, CopiesFourBytesPerPixelAtEveryDepth) {
  // Canvas 4 x 3 cells, pre-filled: empty cells and cells outside the layer keep what they hold.
  // The layer at (1, 1) names the atlas's last tile, whose last pixel reads past the atlas.
  const std::vector<std::uint8_t> cells = {1, 1, E, E, 0, 0, 0, 1, 1, 0, E, E};
  const TileLayer layer{1, 1, 3, 2, cells.data()};
  const std::size_t canvas_width = 64;
  for (std::uint32_t depth : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(::testing::Message() << 8 * depth << " bits");
    const tilekit::Atlas atlas = combined_atlas(32, 32, depth);
    std::vector<std::uint8_t> canvas(canvas_width * 4 * 48, 0x5A);
    std::vector<std::uint8_t> want = canvas;
    paint_reference(layer, atlas, want, canvas_width);
    tilejoin2::paint_grid_layer(layer, atlas, canvas.data(), static_cast<std::uint32_t>(canvas_width));
    EXPECT_EQ(count_differences(canvas, want), 0u);

    // The last pixel of tile (1, 1) lands at canvas pixel (16 + 15, 16 + 15): its first bytes are
    // the atlas's last ones, the rest are zero.
    const std::uint8_t* last = canvas.data() + ((16 + 15) * canvas_width + 16 + 15) * 4;
    for (std::uint32_t j = 0; j < 4; ++j) {
      EXPECT_EQ(last[j], j < depth ? atlas.pixels[atlas.byte_size - depth + j] : 0) << "byte " << j;
    }
    // An empty cell at canvas cell (2, 1) keeps the fill.
    EXPECT_EQ(canvas[((16 + 3) * canvas_width + 32 + 3) * 4], 0x5A);
  }
}

TEST(PaintGridLayer, CellsWithOneFfByteAreTiles) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t column, row;
  };
  for (const Case& c : {Case{4096, 16, 0xFF, 0x00}, Case{16, 4096, 0x00, 0xFF}}) {
    SCOPED_TRACE(::testing::Message() << "tile (" << int{c.column} << ", " << int{c.row} << ")");
    const tilekit::Atlas atlas = combined_atlas(c.width, c.height, 1);
    const std::vector<std::uint8_t> cells = {c.column, c.row};
    const TileLayer layer{0, 0, 1, 1, cells.data()};
    std::vector<std::uint8_t> canvas(16 * 4 * 16, 0);
    std::vector<std::uint8_t> want = canvas;
    paint_reference(layer, atlas, want, 16);
    tilejoin2::paint_grid_layer(layer, atlas, canvas.data(), 16);
    EXPECT_EQ(count_differences(canvas, want), 0u);
    EXPECT_NE(canvas[0], 0) << "the cell was skipped";
  }
}

TEST(PaintGridLayer, ZeroSizeLayersPaintNothing) {
  const tilekit::Atlas atlas = combined_atlas(16, 16, 4);
  const std::vector<std::uint8_t> cells = {0, 0};
  std::vector<std::uint8_t> canvas(16 * 4 * 16, 0x33);
  for (const TileLayer& layer : {TileLayer{0, 0, 0, 1, cells.data()}, TileLayer{0, 0, 1, 0, cells.data()}}) {
    tilejoin2::paint_grid_layer(layer, atlas, canvas.data(), 16);
  }
  EXPECT_EQ(canvas, std::vector<std::uint8_t>(16 * 4 * 16, 0x33));
}

}  // namespace
