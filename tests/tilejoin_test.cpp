// End-to-end tests of tilejoin: the built program runs in a temporary directory on atlases and
// layer tables generated here; the tests check its exit status, its messages, the files it leaves
// and the pixels of every picture, against a reference painter that follows the per-pixel rule
// of the bordered tiles literally.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "tilekit/platform/windows_api.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Picture;
using testing_support::expect_clean_exit;
using testing_support::expect_picture;
using testing_support::expect_refusal;
using testing_support::RunResult;
using testing_support::Workspace;
using testing_support::atlas_colour;
using testing_support::BmpFile;
using testing_support::colour_byte;
using testing_support::encode_layer_table;
using testing_support::put_u16;
using testing_support::put_u32;

// ---------------------------------------------------------------------------------------------
// Fixtures: layer tables and atlases.

struct Cell {
  std::uint8_t column;
  std::uint8_t row;
};
constexpr Cell empty_cell{0xFF, 0xFF};

struct Layer {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<Cell> cells;  // row by row; width x height of them for a layer that is painted
};

// The cells of a layer as the file stores them: tile column, tile row.
std::vector<std::uint8_t> cell_bytes(const Layer& layer) {
  std::vector<std::uint8_t> bytes;
  for (const Cell& cell : layer.cells) {
    bytes.push_back(cell.column);
    bytes.push_back(cell.row);
  }
  return bytes;
}

// The layers as a layer table holds them, for encode_layer_table (which puts filler in the unused
// fields).
std::vector<reference::MapLayer> stored(const std::vector<Layer>& layers) {
  std::vector<reference::MapLayer> out;
  for (const Layer& layer : layers) out.push_back({layer.x, layer.y, layer.width, layer.height, cell_bytes(layer)});
  return out;
}

// Overwrites the cells_offset field of record k.
void set_cells_offset(std::vector<std::uint8_t>& table, std::size_t k, std::uint32_t offset) {
  std::vector<std::uint8_t> field;
  put_u32(field, offset);
  std::copy(field.begin(), field.end(), table.begin() + static_cast<std::ptrdiff_t>(16 + 16 * k + 4));
}

// The atlas as the painter addresses it: rows top-down, each pixel (x, y) holding the first bytes
// of atlas_colour(x, y) as make_atlas(width, height, bit_count) stores them, rows filled out with
// zero bytes; bytes past the end read as zero.
using AtlasImage = reference::AtlasRows;

AtlasImage atlas_image(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32) {
  return reference::atlas_rows(width, height, bit_count);
}

// The atlas as a BMP file of its own depth.
std::vector<std::uint8_t> atlas_bmp(const AtlasImage& atlas, bool top_down = false) {
  return testing_support::encode_bmp(atlas.file(0, atlas.height, top_down));
}

// ---------------------------------------------------------------------------------------------
// Reference painter.

// The picture a run writes for the group `painted` (layer indices in painting order) of a map, as
// reference::paint_bordered_layer paints it over the extent of all layers of non-zero size.
Picture reference_picture(const AtlasImage& atlas, const std::vector<Layer>& layers,
                          const std::vector<std::uint32_t>& painted) {
  std::vector<std::vector<std::uint8_t>> cells;
  for (const Layer& layer : layers) cells.push_back(cell_bytes(layer));
  std::vector<reference::LayerView> views;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    views.push_back({layers[k].x, layers[k].y, layers[k].width, layers[k].height, cells[k].data()});
  }
  return testing_support::picture_of(
      reference::paint_picture(views, painted, atlas.view(), 30, reference::paint_bordered_layer));
}

// The file name of the picture of a group: the stem, "+%03d" per painted index, ".bmp".
std::string picture_name(const std::string& stem, const std::vector<std::uint32_t>& indices) {
  std::string name = stem;
  for (const std::uint32_t k : indices) {
    const std::string digits = std::to_string(k);
    // Appended piece by piece: g++ 12 at -O2 warns wrongly (-Wrestrict) about "+" + std::string.
    name += '+';
    name.append(digits.size() < 3 ? 3 - digits.size() : 0, '0');
    name += digits;
  }
  return name + ".bmp";
}

using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Painting.

// A 6 x 6-tile atlas serves the worked examples.
const AtlasImage& example_atlas() {
  static const AtlasImage atlas = atlas_image(192, 192);
  return atlas;
}

TEST(TilejoinPaint, SingleCellShowsTheInnerPixelsOfItsTile) {
  const Workspace ws(testing_support::tilejoin_exe());
  const std::vector<Layer> layers = {{0, 0, 1, 1, {{2, 3}}}};
  ws.put("a.bmp", testing_support::make_atlas(192, 192));
  ws.put("t.tbl", encode_layer_table(stored(layers)));
  expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
  EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a.bmp", "t.tbl"}));
  const Picture got = expect_picture(ws.path("a+000.bmp"), reference_picture(example_atlas(), layers, {0}));
  ASSERT_EQ(got.width, 30u);
  ASSERT_EQ(got.height, 30u);
  ASSERT_EQ(got.pixels.size(), std::size_t{30u} * 30u);
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 30; ++x) {
      ASSERT_EQ(got.at(x, y), atlas_colour(65 + x, 97 + y)) << "canvas pixel (" << x << ", " << y << ")";
    }
  }
}

TEST(TilejoinPaint, LastColumnOfATileSpillsIntoTheNextCell) {
  // A 2 x 1 layer at (1, 2) whose first cell names tile (4, 5); its second cell is empty or names
  // tile (1, 2).
  for (const Cell second : {empty_cell, Cell{1, 2}}) {
    SCOPED_TRACE(second.column == 0xFF ? "second cell empty" : "second cell tile (1, 2)");
    const Workspace ws(testing_support::tilejoin_exe());
    const std::vector<Layer> layers = {{1, 2, 2, 1, {{4, 5}, second}}};
    ws.put("a.bmp", testing_support::make_atlas(192, 192));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
    const Picture got = expect_picture(ws.path("a+000.bmp"), reference_picture(example_atlas(), layers, {0}));
    ASSERT_EQ(got.width, 90u);
    ASSERT_EQ(got.height, 90u);
    ASSERT_EQ(got.pixels.size(), std::size_t{90u} * 90u);
    for (std::uint32_t y = 0; y < 90; ++y) {
      for (std::uint32_t x = 0; x < 90; ++x) {
        std::uint32_t want = 0;
        if (y >= 60 && x >= 30 && x < 60) want = atlas_colour(129 + x - 30, 161 + y - 60);
        if (y >= 60 && x == 60) want = second.column == 0xFF ? atlas_colour(159, 161 + y - 60)
                                                            : atlas_colour(32 * 1 + 1, 32 * 2 + 1 + y - 60);
        if (y >= 60 && x > 60 && second.column != 0xFF) want = atlas_colour(32 + 1 + x - 60, 64 + 1 + y - 60);
        ASSERT_EQ(got.at(x, y), want) << "canvas pixel (" << x << ", " << y << ")";
      }
    }
  }
}

TEST(TilejoinPaint, EmptyCornerCellShowsTheBordersOfItsNeighbours) {
  // 2 x 2 layer at (0, 0): cell (0, 0) tile (0, 0), cell (0, 1) tile (1, 0), cell (1, 0) tile
  // (2, 1), cell (1, 1) empty (cells as (row, column)).
  const std::vector<Layer> layers = {{0, 0, 2, 2, {{0, 0}, {1, 0}, {2, 1}, empty_cell}}};
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("a.bmp", testing_support::make_atlas(192, 192));
  ws.put("t.tbl", encode_layer_table(stored(layers)));
  expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
  const Picture got = expect_picture(ws.path("a+000.bmp"), reference_picture(example_atlas(), layers, {0}));
  ASSERT_EQ(got.width, 60u);
  ASSERT_EQ(got.height, 60u);
  ASSERT_EQ(got.pixels.size(), std::size_t{60u} * 60u);
  const auto tile_pixel = [](std::uint32_t column, std::uint32_t row, std::uint32_t tx, std::uint32_t ty) {
    return atlas_colour(32 * column + tx, 32 * row + ty);
  };
  // Canvas column 30: tile column 31 of cell (1, 0), tile rows 1 .. 30.
  for (std::uint32_t y = 30; y < 60; ++y) EXPECT_EQ(got.at(30, y), tile_pixel(2, 1, 31, y - 29)) << "row " << y;
  // Canvas row 30, columns 31 .. 59: tile row 31 of cell (0, 1), tile columns 2 .. 30.
  for (std::uint32_t x = 31; x < 60; ++x) EXPECT_EQ(got.at(x, 30), tile_pixel(1, 0, x - 29, 31)) << "column " << x;
  EXPECT_EQ(got.at(30, 30), tile_pixel(2, 1, 31, 1));
  for (std::uint32_t y = 31; y < 60; ++y) {
    for (std::uint32_t x = 31; x < 60; ++x) ASSERT_EQ(got.at(x, y), 0u) << "canvas pixel (" << x << ", " << y << ")";
  }
}

TEST(TilejoinPaint, RandomMapsMatchTheReferencePainter) {
  std::mt19937 random(20240611u);
  const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::uint16_t depths[] = {8, 16, 24, 32};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t tiles_across = 1 + below(4);
    const std::uint32_t tiles_down = 1 + below(3);
    // Sizes that are not whole tiles and strides with fill bytes are part of the mix.
    AtlasImage atlas = atlas_image(32 * tiles_across + below(6), 32 * tiles_down + below(6), depths[below(4)]);
    // Every byte also depends on its row, fill bytes included, so that rows differ at any depth.
    for (std::size_t at = 0; at < atlas.bytes.size(); ++at) {
      atlas.bytes[at] = static_cast<std::uint8_t>(atlas.bytes[at] ^ (at / atlas.stride * 37 + 11));
    }
    std::vector<Layer> layers(1 + below(4));
    for (Layer& layer : layers) {
      layer.x = static_cast<std::uint16_t>(below(4));
      layer.y = static_cast<std::uint16_t>(below(4));
      layer.width = static_cast<std::uint16_t>(below(5) == 0 ? 0 : 1 + below(3));
      layer.height = static_cast<std::uint16_t>(below(5) == 0 ? 0 : 1 + below(3));
      layer.cells.resize(std::size_t{layer.width} * layer.height);
      for (Cell& cell : layer.cells) {
        cell = below(4) == 0 ? empty_cell
                             : Cell{static_cast<std::uint8_t>(below(tiles_across)),
                                    static_cast<std::uint8_t>(below(tiles_down))};
      }
    }
    const bool top_down = below(2) == 1;
    // One picture per layer.
    {
      const Workspace ws(testing_support::tilejoin_exe());
      ws.put("maps/atlas.bmp", atlas_bmp(atlas, top_down));
      ws.put("table", encode_layer_table(stored(layers)));
      expect_clean_exit(ws.run({"maps/atlas.bmp", "table"}));
      Names expected = {"atlas.bmp"};
      for (std::size_t k = 0; k < layers.size(); ++k) {
        const std::string name = picture_name("atlas", {static_cast<std::uint32_t>(k)});
        expected.push_back(name);
        expect_picture(ws.path("maps/" + name), reference_picture(atlas, layers, {static_cast<std::uint32_t>(k)}));
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ws.files("maps"), expected);
    }
    // The layers of a random non-empty selection, merged.
    {
      std::vector<std::uint32_t> selected;
      for (std::uint32_t k = 0; k < layers.size(); ++k) {
        if (below(2) == 1) selected.push_back(k);
      }
      if (selected.empty()) selected.push_back(below(static_cast<std::uint32_t>(layers.size())));
      std::vector<std::string> args = {"maps/atlas.bmp", "table"};
      // Given in descending order: the painting order is ascending whatever the order here.
      for (auto k = selected.rbegin(); k != selected.rend(); ++k) args.push_back(std::to_string(*k));
      const Workspace ws(testing_support::tilejoin_exe());
      ws.put("maps/atlas.bmp", atlas_bmp(atlas, top_down));
      ws.put("table", encode_layer_table(stored(layers)));
      expect_clean_exit(ws.run(args));
      const std::string name = picture_name("atlas", selected);
      EXPECT_EQ(ws.files("maps"), (Names{name, "atlas.bmp"}));
      expect_picture(ws.path("maps/" + name), reference_picture(atlas, layers, selected));
    }
  }
}

// Pictures taller than one band of rows (write_layer_groups paints and writes them in bands of
// about 256 KiB, here 27 rows): band edges fall inside cells and on the spill rows between them,
// and pictures that paint little follow ones that painted everything.
TEST(TilejoinPaint, PicturesOfManyBandsMatchTheReferencePainter) {
  std::mt19937 random(20240612u);
  const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  AtlasImage atlas = atlas_image(32 * 4, 32 * 3);
  const auto random_layer = [&](std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    Layer layer{x, y, width, height, {}};
    for (std::uint32_t n = 0; n < std::uint32_t{width} * height; ++n) {
      layer.cells.push_back(below(4) == 0 ? empty_cell
                                          : Cell{static_cast<std::uint8_t>(below(4)), static_cast<std::uint8_t>(below(3))});
    }
    return layer;
  };
  // 2400 pixels wide: 9600 bytes per row; 240 rows.
  const std::vector<Layer> layers = {random_layer(0, 0, 80, 8), random_layer(10, 1, 6, 3), random_layer(40, 4, 40, 4),
                                     random_layer(0, 0, 80, 8)};
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("maps/atlas.bmp", atlas_bmp(atlas));
  ws.put("table", encode_layer_table(stored(layers)));
  expect_clean_exit(ws.run({"maps/atlas.bmp", "table"}));
  for (std::uint32_t k = 0; k < layers.size(); ++k) {
    expect_picture(ws.path("maps/" + picture_name("atlas", {k})), reference_picture(atlas, layers, {k}));
  }
  for (const std::vector<std::uint32_t>& group : {std::vector<std::uint32_t>{0, 1, 2}, std::vector<std::uint32_t>{1, 2, 3}}) {
    std::vector<std::string> args = {"maps/atlas.bmp", "table"};
    for (const std::uint32_t k : group) args.push_back(std::to_string(k));
    expect_clean_exit(ws.run(args));
    expect_picture(ws.path("maps/" + picture_name("atlas", group)), reference_picture(atlas, layers, group));
  }
}

// Every canvas pixel takes the 4 bytes that begin at its atlas pixel, whatever the depth; past the
// end of the atlas they read as zero. A top-down atlas gives the same pictures.
class TilejoinDepth : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TilejoinDepth, PixelsTakeFourBytesFromTheirAtlasAddress) {
  const std::uint16_t bits = GetParam();
  const std::uint32_t depth = bits / 8u;
  const AtlasImage atlas = atlas_image(64, 64, bits);  // 2 x 2 tiles, rows without fill bytes
  const std::vector<Layer> layers = {
      // Canvas pixel (30, 30) shows tile pixel (31, 31) of the last tile: the atlas's last pixel.
      {0, 0, 2, 2, {{1, 1}, empty_cell, empty_cell, empty_cell}},
      {0, 0, 2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
  };
  // Byte j of the canvas pixel fed from atlas pixel (x, y): byte j % depth of pixel x + j / depth
  // of the same row, zero past the end of the atlas.
  const auto fed_from = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t value = 0;
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::uint32_t px = x + j / depth;
      const std::uint32_t byte = px < 64 ? colour_byte(atlas_colour(px, y), j % depth) : 0u;
      value |= byte << (8 * j);
    }
    return value;
  };
  std::vector<std::uint8_t> written[2][2];
  for (const bool top_down : {false, true}) {
    SCOPED_TRACE(top_down ? "top-down atlas" : "bottom-up atlas");
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", testing_support::make_atlas(64, 64, bits, top_down));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
    EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a+001.bmp", "a.bmp", "t.tbl"}));
    const Picture end = expect_picture(ws.path("a+000.bmp"), reference_picture(atlas, layers, {0}));
    const Picture all = expect_picture(ws.path("a+001.bmp"), reference_picture(atlas, layers, {1}));
    ASSERT_EQ(end.pixels.size(), 60u * 60u);
    ASSERT_EQ(all.pixels.size(), 60u * 60u);
    EXPECT_EQ(end.at(30, 30), fed_from(63, 63));
    EXPECT_EQ(all.at(0, 0), fed_from(1, 1));
    if (depth == 4) {
      EXPECT_EQ(all.at(0, 0), atlas_colour(1, 1));
    } else {
      EXPECT_EQ(end.at(30, 30) >> (8 * depth), 0u) << "bytes past the end of the atlas";
    }
    if (depth == 3) {
      EXPECT_EQ(all.at(0, 0) >> 24, colour_byte(atlas_colour(2, 1), 0));
    }
    written[top_down][0] = testing_support::read_file(ws.path("a+000.bmp"));
    written[top_down][1] = testing_support::read_file(ws.path("a+001.bmp"));
  }
  EXPECT_EQ(written[0][0], written[1][0]);
  EXPECT_EQ(written[0][1], written[1][1]);
}

INSTANTIATE_TEST_SUITE_P(Depths, TilejoinDepth, ::testing::Values(8, 16, 24, 32),
                         [](const ::testing::TestParamInfo<std::uint16_t>& param) {
                           return std::to_string(param.param) + "bit";
                         });

TEST(TilejoinPaint, CellsWithOneFFByteNameTiles) {
  struct Case {
    std::uint32_t width, height;
    Cell cell;
    std::uint32_t atlas_x, atlas_y;  // where tile pixel (1, 1) of that tile lies
  };
  const Case cases[] = {
      {8192, 32, {0xFF, 0x00}, 32 * 255 + 1, 1},
      {32, 8192, {0x00, 0xFF}, 1, 32 * 255 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tile (" + std::to_string(c.cell.column) + ", " + std::to_string(c.cell.row) + ")");
    const Workspace ws(testing_support::tilejoin_exe());
    const std::vector<Layer> layers = {{0, 0, 1, 1, {c.cell}}};
    ws.put("a.bmp", testing_support::make_atlas(c.width, c.height));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
    const Picture got =
        expect_picture(ws.path("a+000.bmp"), reference_picture(atlas_image(c.width, c.height), layers, {0}));
    ASSERT_EQ(got.pixels.size(), 900u);
    EXPECT_EQ(got.at(0, 0), atlas_colour(c.atlas_x, c.atlas_y));
    EXPECT_EQ(got.at(29, 29), atlas_colour(c.atlas_x + 29, c.atlas_y + 29));
  }
}

// ---------------------------------------------------------------------------------------------
// Layers and pictures.

// Ten overlapping 2 x 2 layers with one empty cell each, over a 4 x 3-tile atlas.
std::vector<Layer> ten_layers() {
  std::vector<Layer> layers;
  for (std::uint32_t k = 0; k < 10; ++k) {
    Layer layer{static_cast<std::uint16_t>(k % 3), static_cast<std::uint16_t>(k / 3 % 2), 2, 2, {}};
    for (std::uint32_t i = 0; i < 4; ++i) {
      layer.cells.push_back(i == k % 4 ? empty_cell
                                       : Cell{static_cast<std::uint8_t>((k + i) % 4),
                                              static_cast<std::uint8_t>((k + 2 * i) % 3)});
    }
    layers.push_back(layer);
  }
  return layers;
}

TEST(TilejoinLayers, MergeIndicesSelectTheLayersAndNameThePicture) {
  struct Case {
    std::vector<std::string> indices;
    std::vector<std::uint32_t> painted;  // empty: no picture
  };
  const Case cases[] = {
      {{"0", "3"}, {0, 3}},      {{"3", "0"}, {0, 3}},       {{"3", "0", "3"}, {0, 3}},
      {{"2", "9"}, {2, 9}},      {{"0", "9", "12"}, {0, 9}}, {{"0", "3", "12"}, {}},
      {{"12"}, {}},              {{"-1"}, {}},               {{"abc"}, {0}},
      {{"5x"}, {5}},             {{"9"}, {9}},               {{"1", "2", "4", "6", "7"}, {1, 2, 4, 6, 7}},
  };
  const std::vector<Layer> layers = ten_layers();
  const AtlasImage atlas = atlas_image(128, 96);
  for (const Case& c : cases) {
    std::string trace = "merge indices:";
    for (const std::string& index : c.indices) trace += " " + index;
    SCOPED_TRACE(trace);
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("maps/town.bmp", testing_support::make_atlas(128, 96));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    std::vector<std::string> args = {"maps/town.bmp", "t.tbl"};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    expect_clean_exit(ws.run(args));
    EXPECT_EQ(ws.files(), (Names{"t.tbl"}));
    if (c.painted.empty()) {
      EXPECT_EQ(ws.files("maps"), (Names{"town.bmp"}));
      continue;
    }
    const std::string name = picture_name("town", c.painted);
    EXPECT_EQ(ws.files("maps"), (Names{name, "town.bmp"}));
    // The extent covers all ten layers, painted or not.
    expect_picture(ws.path("maps/" + name), reference_picture(atlas, layers, c.painted));
  }
}

TEST(TilejoinLayers, WithoutMergeIndicesEachLayerHasAPictureOfItsOwn) {
  const std::vector<Layer> layers = ten_layers();
  const AtlasImage atlas = atlas_image(128, 96);
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("maps/town.bmp", testing_support::make_atlas(128, 96));
  ws.put("t.tbl", encode_layer_table(stored(layers)));
  // An older picture of a name the run writes is replaced.
  ws.put("maps/town+004.bmp", {'o', 'l', 'd'});
  expect_clean_exit(ws.run({"maps/town.bmp", "t.tbl"}));
  Names expected = {"town.bmp"};
  for (std::uint32_t k = 0; k < 10; ++k) {
    expected.push_back(picture_name("town", {k}));
    const Picture got = expect_picture(ws.path("maps/" + picture_name("town", {k})), reference_picture(atlas, layers, {k}));
    EXPECT_EQ(got.width, 120u);
    EXPECT_EQ(got.height, 90u);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ws.files("maps"), expected);
  EXPECT_EQ(ws.files(), (Names{"t.tbl"}));
}

TEST(TilejoinLayers, LaterLayersOverwriteWithAllFourBytes) {
  // Tile (1, 0) has alpha 0 everywhere, and its tile rows 10 .. 12 are all-zero pixels.
  AtlasImage atlas = atlas_image(64, 32);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 32; x < 64; ++x) {
      const std::size_t at = std::size_t{y} * atlas.stride + 4 * x;
      atlas.bytes[at + 3] = 0;
      if (y >= 10 && y <= 12) atlas.bytes[at] = atlas.bytes[at + 1] = atlas.bytes[at + 2] = 0;
    }
  }
  const std::vector<Layer> layers = {
      {0, 0, 2, 1, {{0, 0}, {0, 0}}},
      {0, 0, 2, 1, {{1, 0}, empty_cell}},
      {2, 0, 1, 1, {{0, 0}}},  // not selected; widens the canvas
  };
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("a.bmp", atlas_bmp(atlas));
  ws.put("t.tbl", encode_layer_table(stored(layers)));
  expect_clean_exit(ws.run({"a.bmp", "t.tbl", "1", "0"}));
  const Picture got = expect_picture(ws.path("a+000+001.bmp"), reference_picture(atlas, layers, {0, 1}));
  ASSERT_EQ(got.pixels.size(), 90u * 30u);
  EXPECT_EQ(got.at(5, 5), atlas_colour(32 + 6, 6) & 0x00FFFFFFu);
  EXPECT_EQ(got.at(5, 9), 0u);   // tile row 10
  EXPECT_EQ(got.at(29, 11), 0u);  // tile row 12
  EXPECT_EQ(got.at(30, 15), atlas_colour(32 + 31, 16) & 0x00FFFFFFu);  // border of layer 1's cell
  EXPECT_EQ(got.at(45, 15), atlas_colour(16, 16));  // layer 0 shows through the empty cell
  EXPECT_EQ(got.at(75, 15), 0u);

  // Alone, layer 1 gives a picture whose alpha bytes are all 0.
  const Workspace alone(testing_support::tilejoin_exe());
  alone.put("a.bmp", atlas_bmp(atlas));
  alone.put("t.tbl", encode_layer_table(stored(layers)));
  expect_clean_exit(alone.run({"a.bmp", "t.tbl", "1"}));
  expect_picture(alone.path("a+001.bmp"), reference_picture(atlas, layers, {1}));
}

TEST(TilejoinLayers, ZeroSizeLayersKeepTheirIndexAndGiveEmptyPictures) {
  std::vector<Layer> layers = {
      {0, 0, 1, 1, {{1, 0}}},
      {5, 5, 0, 3, {}},
      {7, 7, 4, 0, {}},
      {1, 1, 2, 1, {{0, 0}, {1, 1}}},
  };
  std::vector<std::uint8_t> table = encode_layer_table(stored(layers));
  // Layers of zero size have no cells; where their offset points does not matter.
  set_cells_offset(table, 1, 0xFFFFFFF0u);
  set_cells_offset(table, 2, 0xFFFFFFF0u);
  const AtlasImage atlas = atlas_image(64, 64);
  {
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", testing_support::make_atlas(64, 64));
    ws.put("t.tbl", table);
    expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
    EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a+001.bmp", "a+002.bmp", "a+003.bmp", "a.bmp", "t.tbl"}));
    for (std::uint32_t k = 0; k < 4; ++k) {
      const Picture got = expect_picture(ws.path(picture_name("a", {k})), reference_picture(atlas, layers, {k}));
      EXPECT_EQ(got.width, 90u);
      EXPECT_EQ(got.height, 60u);
    }
  }
  {
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", testing_support::make_atlas(64, 64));
    ws.put("t.tbl", table);
    expect_clean_exit(ws.run({"a.bmp", "t.tbl", "3", "1"}));
    EXPECT_EQ(ws.files(), (Names{"a+001+003.bmp", "a.bmp", "t.tbl"}));
    expect_picture(ws.path("a+001+003.bmp"), reference_picture(atlas, layers, {1, 3}));
  }
}

TEST(TilejoinLayers, NoLayerOfNonZeroSizeGivesEmptyPictures) {
  const std::vector<Layer> layers = {{3, 3, 0, 2, {}}, {1, 1, 2, 0, {}}};
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("a.bmp", testing_support::make_atlas(64, 64));
  ws.put("t.tbl", encode_layer_table(stored(layers)));
  expect_clean_exit(ws.run({"a.bmp", "t.tbl"}));
  EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a+001.bmp", "a.bmp", "t.tbl"}));
  for (const char* name : {"a+000.bmp", "a+001.bmp"}) {
    const Picture got = expect_picture(ws.path(name), Picture{});
    EXPECT_EQ(got.width, 0u);
    EXPECT_EQ(got.height, 0u);
    EXPECT_EQ(testing_support::read_file(ws.path(name)).size(), 54u);
  }
}

TEST(TilejoinLayers, LayerCountZeroWritesNothing) {
  for (const auto& indices : {std::vector<std::string>{}, std::vector<std::string>{"0"}}) {
    SCOPED_TRACE(indices.empty() ? "no merge index" : "merge index 0");
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", testing_support::make_atlas(64, 64));
    ws.put("t.tbl", encode_layer_table(stored({})));
    std::vector<std::string> args = {"a.bmp", "t.tbl"};
    args.insert(args.end(), indices.begin(), indices.end());
    expect_clean_exit(ws.run(args));
    EXPECT_EQ(ws.files(), (Names{"a.bmp", "t.tbl"}));
  }
}

// ---------------------------------------------------------------------------------------------
// Command line.

TEST(TilejoinCommandLine, AutoDerivesTheLayerTableFromTheAtlasNumber) {
  struct Case {
    std::string atlas;
    std::string table_argument;
    std::string table_file;  // where the layer table lies; empty for none
    std::string picture;     // the picture expected, beside the atlas; empty for a refusal
    std::string error;
  };
  const Case cases[] = {
      {"maps/00041.bmp", "auto", "00042", "maps/00041+000.bmp", ""},
      {"title.bmp", "auto", "00001", "title+000.bmp", ""},
      {"99999.bmp", "auto", "100000", "99999+000.bmp", ""},
      {"maps/7.bmp", "auto", "00008", "maps/7+000.bmp", ""},
      {"00041.bmp", "AUTO", "AUTO", "00041+000.bmp", ""},
      {"00041.bmp", "Auto", "00042", "", "Could not open Auto (No such file or directory)\n"},
      {"maps/00041.bmp", "auto", "maps/00042", "", "Could not open 00042 (No such file or directory)\n"},
  };
  const std::vector<Layer> layers = {{0, 0, 1, 1, {{1, 1}}}};
  const AtlasImage atlas = atlas_image(64, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atlas + " " + c.table_argument);
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put(c.atlas, testing_support::make_atlas(64, 64));
    ws.put(c.table_file, encode_layer_table(stored(layers)));
    // A file of the derived name beside the atlas is not the one read.
    const fs::path beside = fs::path(c.atlas).parent_path();
    if (!beside.empty() && c.table_file.find('/') == std::string::npos) ws.put((beside / c.table_file).string(), {});
    const RunResult result = ws.run({c.atlas, c.table_argument});
    if (c.picture.empty()) {
      expect_refusal(result, c.error);
      const fs::path atlas_path(c.atlas);
      EXPECT_FALSE(fs::exists(ws.path((atlas_path.parent_path() / picture_name(atlas_path.stem().string(), {0})).string())));
      continue;
    }
    expect_clean_exit(result);
    expect_picture(ws.path(c.picture), reference_picture(atlas, layers, {0}));
  }
}

TEST(TilejoinCommandLine, TooFewArgumentsPrintTheUsage) {
  const std::string exe = testing_support::tilejoin_exe();
  const std::string usage = "tilejoin v1.0 by korvath\n\nusage: " + exe +
                            " <input.bmp> auto [merge index1] [merge index2] ...\n\nusage: " + exe +
                            " <input.bmp> <input> [merge index1] [merge index2] ...\n";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"00041.bmp"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("00041.bmp", testing_support::make_atlas(64, 64));
    ws.put("00042", encode_layer_table(stored({{0, 0, 1, 1, {{0, 0}}}})));
    expect_refusal(ws.run(args), usage);
    EXPECT_EQ(ws.files(), (Names{"00041.bmp", "00042"}));
  }
}

TEST(TilejoinCommandLine, MissingInputsAreReported) {
  struct Case {
    const char* what;
    bool atlas, table, table_is_directory, no_layers;
    std::string error;
  };
  const Case cases[] = {
      {"layer table missing", true, false, false, false, "Could not open t.tbl (No such file or directory)\n"},
      {"both missing", false, false, false, false, "Could not open t.tbl (No such file or directory)\n"},
      {"atlas missing", false, true, false, false, "Could not open a.bmp (No such file or directory)\n"},
      {"atlas missing, no layers", false, true, false, true, "Could not open a.bmp (No such file or directory)\n"},
      {"layer table is a directory", true, false, true, false, "Could not open t.tbl (Is a directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workspace ws(testing_support::tilejoin_exe());
    if (c.atlas) ws.put("a.bmp", testing_support::make_atlas(64, 64));
    if (c.table) {
      ws.put("t.tbl", encode_layer_table(stored(c.no_layers ? std::vector<Layer>{} : std::vector<Layer>{{0, 0, 1, 1, {{0, 0}}}})));
    }
    if (c.table_is_directory) fs::create_directory(ws.path("t.tbl"));
    expect_refusal(ws.run({"a.bmp", "t.tbl"}), c.error);
    EXPECT_FALSE(fs::exists(ws.path("a+000.bmp")));
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures that would replace an input: refused before the first picture, whatever name the
// input was given by, naming the first such picture in writing order and the first such input in
// reading order (the layer table, then the atlas).

TEST(TilejoinRefusals, PicturesThatWouldReplaceAnInputAreRefusedBeforeAnyIsWritten) {
  struct Case {
    const char* what;
    std::string atlas, table;  // where they are put, as named on the command line
    std::vector<std::pair<std::string, std::string>> hard_links;  // input, picture name
    std::vector<std::string> indices;
    std::string message;  // empty: nothing is refused
  };
  const std::string in_place = ": Picture would overwrite the input file ";
  const std::vector<Case> cases = {
      {"layer table named as the first picture", "a.bmp", "a+000.bmp", {}, {}, "a+000.bmp" + in_place + "a+000.bmp\n"},
      {"layer table named as the third picture", "a.bmp", "a+002.bmp", {}, {}, "a+002.bmp" + in_place + "a+002.bmp\n"},
      {"layer table named as the merged picture", "a.bmp", "a+000+002.bmp", {}, {"2", "0"},
       "a+000+002.bmp" + in_place + "a+000+002.bmp\n"},
      {"atlas linked under the second picture's name", "a.bmp", "t.tbl", {{"a.bmp", "a+001.bmp"}}, {},
       "a+001.bmp" + in_place + "a.bmp\n"},
      {"the first picture and the first input named", "a.bmp", "t.tbl",
       {{"a.bmp", "a+002.bmp"}, {"t.tbl", "a+001.bmp"}}, {}, "a+001.bmp" + in_place + "t.tbl\n"},
      // Layer 5 does not exist and the last layer is not listed: no picture, nothing replaced.
      {"a merged picture that is not written", "a.bmp", "a+000.bmp", {}, {"0", "5"}, ""},
  };
  const Layer layer{0, 0, 1, 1, {{0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put(c.atlas, testing_support::make_atlas(64, 64));
    ws.put(c.table, encode_layer_table(stored({layer, layer, layer})));
    for (const auto& [input, picture] : c.hard_links) fs::create_hard_link(ws.path(input), ws.path(picture));
    const Names before = ws.files();
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const std::string& name : before) bytes.push_back(testing_support::read_file(ws.path(name)));
    std::vector<std::string> args = {c.atlas, c.table};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    const RunResult result = ws.run(args);
    if (c.message.empty()) {
      expect_clean_exit(result);
    } else {
      expect_refusal(result, c.message);
    }
    ASSERT_EQ(ws.files(), before);
    for (std::size_t k = 0; k < before.size(); ++k) {
      EXPECT_TRUE(testing_support::read_file(ws.path(before[k])) == bytes[k]) << before[k] << " was changed";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Refused inputs: one line naming the file and the problem, exit status 255, and no picture, not
// even the one that would have been written first.

TEST(TilejoinRefusals, InvalidInputsWriteNoPicture) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;
    std::vector<std::uint8_t> atlas;
    std::vector<std::string> indices;
    std::string error;
  };
  const std::vector<std::uint8_t> atlas = testing_support::make_atlas(64, 64);
  const Layer first{0, 0, 1, 1, {{0, 0}}};  // a valid layer 0, whose picture would come first
  const auto table_of = [](const std::vector<Layer>& layers) { return encode_layer_table(stored(layers)); };
  const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
  };
  std::vector<std::uint8_t> far_cells = table_of({first, {1, 0, 1, 1, {{0, 0}}}});
  set_cells_offset(far_cells, 1, 0xFFFFFFFEu);
  BmpFile low_depth;  // 4 bits per pixel: no tile at all
  low_depth.width = 64;
  low_depth.height = 64;
  low_depth.bit_count = 4;
  low_depth.rows.assign(32 * 64, 0x11);
  BmpFile compressed;
  compressed.width = 64;
  compressed.height = 64;
  compressed.bit_count = 8;
  compressed.compression = 1;
  compressed.rows.assign(64 * 64, 0);

  const std::string invalid = "t.tbl: Invalid layer table (";
  const std::string outside = "t.tbl: Tile outside the atlas (";
  const std::string too_large = "t.tbl: Map too large (";
  const Case cases[] = {
      {"empty layer table", {}, atlas, {}, invalid + "0 bytes cannot hold the header and 0 layer records)\n"},
      {"layer table of one byte", {1}, atlas, {}, invalid + "1 byte cannot hold the header and 0 layer records)\n"},
      {"only layer record cut short", cut(table_of({first}), 3), atlas, {},
       invalid + "31 bytes cannot hold the header and 1 layer record)\n"},
      {"layer records cut short", cut(table_of({first, first}), 5), atlas, {},
       invalid + "47 bytes cannot hold the header and 2 layer records)\n"},
      {"cells cut short", cut(table_of({first, {1, 0, 2, 2, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}}}), 1), atlas, {},
       invalid + "cells of layer 1, 8 bytes at offset 50, reach past the end of the file)\n"},
      {"cells far past the end", far_cells, atlas, {},
       invalid + "cells of layer 1, 2 bytes at offset 4294967294, reach past the end of the file)\n"},
      {"tile column outside", table_of({first, {1, 0, 2, 1, {{1, 1}, {2, 0}}}}), atlas, {},
       outside + "layer 1, cell at column 1, row 0 names tile column 2, row 0; a.bmp holds 64 x 64 pixels at 4 bytes per pixel)\n"},
      {"tile row outside", table_of({first, {0, 1, 1, 2, {{1, 1}, {0, 2}}}}), atlas, {},
       outside + "layer 1, cell at column 0, row 1 names tile column 0, row 2; a.bmp holds 64 x 64 pixels at 4 bytes per pixel)\n"},
      {"tile column 255 outside", table_of({first, {0, 1, 1, 1, {{0xFF, 0}}}}), atlas, {},
       outside + "layer 1, cell at column 0, row 0 names tile column 255, row 0; a.bmp holds 64 x 64 pixels at 4 bytes per pixel)\n"},
      {"atlas one pixel too narrow", table_of({first, {1, 0, 1, 1, {{1, 0}}}}), testing_support::make_atlas(63, 64), {},
       outside + "layer 1, cell at column 0, row 0 names tile column 1, row 0; a.bmp holds 63 x 64 pixels at 4 bytes per pixel)\n"},
      {"atlas one pixel too low", table_of({first, {1, 0, 1, 1, {{0, 1}}}}), testing_support::make_atlas(64, 63, 24), {},
       outside + "layer 1, cell at column 0, row 0 names tile column 0, row 1; a.bmp holds 64 x 63 pixels at 3 bytes per pixel)\n"},
      {"tile row outside an 8-bit atlas", table_of({first, {1, 0, 1, 1, {{0, 1}}}}), testing_support::make_atlas(64, 63, 8), {},
       outside + "layer 1, cell at column 0, row 0 names tile column 0, row 1; a.bmp holds 64 x 63 pixels at 1 byte per pixel)\n"},
      {"atlas below 8 bits", table_of({first}), testing_support::encode_bmp(low_depth), {},
       outside + "layer 0, cell at column 0, row 0 names tile column 0, row 0; a.bmp holds 64 x 64 pixels at 0 bytes per pixel)\n"},
      {"extent past 65535 across", table_of({first, {65535, 0, 1, 1, {{0, 0}}}}), atlas, {},
       too_large + "layer 1 reaches cell 65536, past the limit of 65535)\n"},
      // The extent counts every layer, selected or not.
      {"extent past 65535 down", table_of({first, {0, 65000, 1, 536, {}}}), atlas, {"0"},
       too_large + "layer 1 reaches cell 65536, past the limit of 65535)\n"},
      // 19 x 62792 cells: 4 x 570 x 1883760 bytes, 5504 bytes past 2^32.
      {"canvas of 4 GiB", table_of({first, {18, 0, 1, 1, {{0, 0}}}, {0, 62791, 1, 1, {{0, 0}}}}), atlas, {},
       too_large + "a canvas of 570 x 1883760 pixels needs 4 GiB or more)\n"},
      {"compressed atlas", table_of({first}), testing_support::encode_bmp(compressed), {},
       "a.bmp: Invalid BMP file (compressed rows, compression 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", c.atlas);
    ws.put("t.tbl", c.table);
    std::vector<std::string> args = {"a.bmp", "t.tbl"};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    expect_refusal(ws.run(args), c.error);
    EXPECT_EQ(ws.files(), (Names{"a.bmp", "t.tbl"}));
  }
}

TEST(TilejoinRefusals, LayersThatAreNotPaintedAreNotChecked) {
  // Layer 1 has cells past the end of the file, or names a tile outside the atlas.
  const Layer first{0, 0, 1, 1, {{1, 0}}};
  const std::vector<Layer> cut_layers = {first, {1, 0, 2, 2, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}}};
  std::vector<std::uint8_t> cut_table = encode_layer_table(stored(cut_layers));
  cut_table.resize(cut_table.size() - 1);
  const std::vector<Layer> outside_layers = {first, {1, 0, 2, 1, {{1, 1}, {2, 0}}}};
  const std::pair<std::vector<Layer>, std::vector<std::uint8_t>> cases[] = {
      {cut_layers, cut_table},
      {outside_layers, encode_layer_table(stored(outside_layers))},
  };
  for (const auto& [layers, table] : cases) {
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("a.bmp", testing_support::make_atlas(64, 64));
    ws.put("t.tbl", table);
    expect_clean_exit(ws.run({"a.bmp", "t.tbl", "0"}));
    EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a.bmp", "t.tbl"}));
    // The canvas still spans both layers.
    expect_picture(ws.path("a+000.bmp"), reference_picture(atlas_image(64, 64), layers, {0}));
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures that cannot be written.

TEST(TilejoinWriting, AFailedWriteLeavesNoPartialPicture) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail midway";
#else
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("maps/town.bmp", testing_support::make_atlas(64, 64));
  ws.put("t.tbl", encode_layer_table(stored({{0, 0, 1, 1, {{0, 0}}}, {0, 0, 1, 1, {{1, 1}}}})));
  const std::vector<std::uint8_t> older = {'o', 'l', 'd', 'e', 'r'};
  ws.put("maps/town+000.bmp", older);
  // Each picture needs 54 + 3600 bytes.
  expect_refusal(ws.run({"maps/town.bmp", "t.tbl"}, 1000), "Could not write maps/town+000.bmp (File too large)\n");
  EXPECT_EQ(ws.files("maps"), (Names{"town+000.bmp", "town.bmp"}));
  EXPECT_EQ(testing_support::read_file(ws.path("maps/town+000.bmp")), older);
  EXPECT_EQ(ws.files(), (Names{"t.tbl"}));
#endif
}

TEST(TilejoinWriting, ADirectoryInThePlaceOfAPictureStopsTheRun) {
  const std::vector<Layer> layers = {{0, 0, 1, 1, {{0, 0}}}, {0, 0, 1, 1, {{1, 1}}}, {0, 0, 1, 1, {{1, 0}}}};
  for (const std::uint32_t blocked : {0u, 1u}) {
    SCOPED_TRACE("picture " + std::to_string(blocked) + " blocked");
    const Workspace ws(testing_support::tilejoin_exe());
    ws.put("maps/town.bmp", testing_support::make_atlas(64, 64));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    const std::string name = picture_name("town", {blocked});
    fs::create_directory(ws.path("maps/" + name));
    expect_refusal(ws.run({"maps/town.bmp", "t.tbl"}), "Could not open maps/" + name + " (Is a directory)\n");
    // Pictures written before stay; nothing else is left behind.
    Names expected = {"town.bmp"};
    if (blocked == 1) expected.insert(expected.begin(), "town+000.bmp");
    EXPECT_EQ(ws.files("maps"), expected);
    if (blocked == 1) expect_picture(ws.path("maps/town+000.bmp"), reference_picture(atlas_image(64, 64), layers, {0}));
  }
}

TEST(TilejoinWriting, AReadOnlyPictureIsRefusedNotReplaced) {
#ifndef _WIN32
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write any file";
#endif
  const Workspace ws(testing_support::tilejoin_exe());
  ws.put("a.bmp", testing_support::make_atlas(64, 64));
  ws.put("t.tbl", encode_layer_table(stored({{0, 0, 1, 1, {{0, 0}}}})));
  const std::vector<std::uint8_t> older = {'o', 'l', 'd', 'e', 'r'};
  ws.put("a+000.bmp", older);
  // On Windows this sets the read-only attribute.
  fs::permissions(ws.path("a+000.bmp"), fs::perms::owner_read);
  expect_refusal(ws.run({"a.bmp", "t.tbl"}), "Could not open a+000.bmp (Permission denied)\n");
  fs::permissions(ws.path("a+000.bmp"), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(ws.files(), (Names{"a+000.bmp", "a.bmp", "t.tbl"}));
  EXPECT_EQ(testing_support::read_file(ws.path("a+000.bmp")), older);
}

#ifdef _WIN32
// The test's own access to a path longer than the classic limit: the long-path form, and for
// listing and removing a directory the system's calls, which the runtime's do not reach there.
fs::path long_form(const fs::path& path) {
  return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().wstring());
}
Names long_directory_files(const fs::path& directory) {
  Names names;
  WIN32_FIND_DATAW entry;
  const HANDLE search = ::FindFirstFileW((long_form(directory).wstring() + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(fs::path(entry.cFileName).string());
  } while (::FindNextFileW(search, &entry) != 0);
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}
void remove_long_directory(const fs::path& directory) {
  for (const std::string& name : long_directory_files(directory)) ::DeleteFileW((long_form(directory / name)).c_str());
  ::RemoveDirectoryW(long_form(directory).c_str());
}
#else
fs::path long_form(const fs::path& path) { return path; }
Names long_directory_files(const fs::path& directory) { return testing_support::list_files(directory); }
void remove_long_directory(const fs::path& directory) { fs::remove_all(directory); }
#endif

// A picture whose relative path comes near the 260 characters of a classic Windows path is
// written, an older one replaced, though the temporary name beside its short name makes a longer
// path; and nothing else is left behind.
TEST(TilejoinWriting, PicturePathsNearTheClassicWindowsLimitAreWritten) {
  const std::vector<Layer> layers = {{0, 0, 1, 1, {{1, 1}}}};
  for (const std::size_t length : {250u, 255u, 259u}) {
    SCOPED_TRACE(testing::Message() << "picture path of " << length << " characters");
    const Workspace ws(testing_support::tilejoin_exe());
    // <directory>/a+000.bmp
    const std::string directory(length - 10, 'p');
    const std::string picture = directory + "/a+000.bmp";
    ASSERT_EQ(picture.size(), length);
    fs::create_directory(long_form(ws.path(directory)));
    testing_support::write_file(long_form(ws.path(directory + "/a.bmp")), testing_support::make_atlas(64, 64));
    ws.put("t.tbl", encode_layer_table(stored(layers)));
    for (const bool older : {false, true}) {
      if (older) testing_support::write_file(long_form(ws.path(picture)), {'o', 'l', 'd', 'e', 'r'});
      expect_clean_exit(ws.run({directory + "/a.bmp", "t.tbl"}));
      EXPECT_EQ(long_directory_files(ws.path(directory)), (Names{"a+000.bmp", "a.bmp"}));
      expect_picture(long_form(ws.path(picture)), reference_picture(atlas_image(64, 64), layers, {0}));
    }
    remove_long_directory(ws.path(directory));
  }
}

}  // namespace
