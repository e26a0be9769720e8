// tilekit's names and numbers (path_stem, format_string, parse_number, build_merge_set) and the
// layer loop write_layer_groups, run with a recording paint operation on a small canvas, and in
// bands with a paint operation that fills rectangles of cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "test_support.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/bytes.h"
#include "tilekit/render/layers.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/base/text.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

::testing::Matcher<const std::string&> exactly(const std::string& text) { return {text}; }

TEST(PathStem, ExtensionAndDirectory) {
  struct Case {
    const char* path;
    const char* stem;
    const char* name;  // with strip_directory
  };
  const Case cases[] = {
      {"tiles.bmp", "tiles", "tiles"},
      {"data/maps/00012.dat", "data/maps/00012", "00012"},
      {"C:\\work\\sheets\\atlas.bmp", "C:\\work\\sheets\\atlas", "atlas"},
      {"backup.old/map", "backup.old/map", "map"},
      {"archive.tar.gz", "archive.tar", "archive.tar"},
      {"README", "README", "README"},
      {".hidden", "", ""},
      {"data/", "data/", ""},
      {"a\\b/c.d", "a\\b/c", "c"},
      {"C:atlas.bmp", "C:atlas", "C:atlas"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tilekit::path_stem(c.path, false), c.stem);
    EXPECT_EQ(tilekit::path_stem(c.path, true), c.name);
  }
}

TEST(FormatString, Numbers) {
  EXPECT_EQ(tilekit::format_string("+%03d", 7), "+007");
  EXPECT_EQ(tilekit::format_string("+%03d", 42), "+042");
  EXPECT_EQ(tilekit::format_string("+%03d", 1234), "+1234");
  EXPECT_EQ(tilekit::format_string("+%03d", 65534), "+65534");
  EXPECT_EQ(tilekit::format_string("%05d", 12), "00012");
  EXPECT_EQ(tilekit::format_string("%s-%u", "map", 3u), "map-3");
  EXPECT_EQ(tilekit::format_string("%s", ""), "");
}

// No fixed buffer limits the text.
TEST(FormatString, LongTexts) {
  std::string long_value;
  for (int i = 0; i < 100000; ++i) long_value += static_cast<char>('a' + i % 26);
  EXPECT_EQ(tilekit::format_string("%s", long_value.c_str()), long_value);
  EXPECT_EQ(tilekit::format_string("<%s>", long_value.c_str()), "<" + long_value + ">");

  // A format of 5000 'q' before "%d", as one literal so that the compiler still checks it.
#define TEN_Q "qqqqqqqqqq"
#define HUNDRED_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q TEN_Q
#define THOUSAND_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q HUNDRED_Q
  EXPECT_EQ(tilekit::format_string(THOUSAND_Q THOUSAND_Q THOUSAND_Q THOUSAND_Q THOUSAND_Q "%d", 42),
            std::string(5000, 'q') + "42");
#undef THOUSAND_Q
#undef HUNDRED_Q
#undef TEN_Q
  EXPECT_EQ(tilekit::format_string("%5000d", 1), std::string(4999, ' ') + "1");
}

TEST(ParseNumber, ConvertsLikeAtolAndSaturates) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"  42", 42},
      {"\t\n\v\f\r 9", 9},
      {"+7", 7},
      {"-1", -1},
      {"-0", 0},
      {"007", 7},
      {"abc", 0},
      {"5x", 5},
      {"12 34", 12},
      {"1e3", 1},
      {"0x10", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"--5", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"123456789012345678901234567890123456789", INT32_MAX},
      {"-123456789012345678901234567890123456789", INT32_MIN},
      {"00000000000000000000000000000000000000012", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tilekit::parse_number(c.text), c.value);
  }
}

// Fields read through the checked reader: little-endian, and a field that reaches past the end
// (by one byte, or from an offset so large that offset + size wraps) throws instead of being read.
TEST(ByteFields, ReadInsideAndThrowOutside) {
  const std::vector<std::uint8_t> buffer = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const tilekit::Bytes bytes(buffer);
  EXPECT_EQ(tilekit::u16_at(bytes, 0), 0x0201);
  EXPECT_EQ(tilekit::u16_at(bytes, 4), 0x0605);
  EXPECT_EQ(tilekit::u32_at(bytes, 2), 0x06050403u);
  for (const std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{6}, std::uint64_t{7}, UINT64_MAX - 1, UINT64_MAX}) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(tilekit::u16_at(bytes, offset), std::out_of_range);
  }
  for (const std::uint64_t offset : {std::uint64_t{3}, std::uint64_t{6}, UINT64_MAX - 3}) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(tilekit::u32_at(bytes, offset), std::out_of_range);
  }
  EXPECT_THROW(tilekit::u16_at(tilekit::Bytes{}, 0), std::out_of_range);

  std::uint16_t value = 7;
  EXPECT_FALSE(tilekit::read_u16(bytes, 5, value));
  EXPECT_EQ(value, 7);  // untouched when the field is not there
}

TEST(MergeSet, BuiltFromTexts) {
  EXPECT_TRUE(tilekit::build_merge_set({}).empty());
  EXPECT_EQ(tilekit::build_merge_set({"3", "0", "3", "  7", "+7", "5x", "abc"}), (tilekit::MergeSet{0, 3, 5, 7}));
  // Negative numbers wrap to unsigned 32 bits; out-of-range ones saturate first.
  EXPECT_EQ(tilekit::build_merge_set({"-1", "99999999999", "-99999999999", "-2147483648"}),
            (tilekit::MergeSet{4294967295u, 2147483647u, 2147483648u}));
}

// Canvas of the layer loop tests: every layer paints two pixels of its own, one in each row, so a
// written picture shows which layers it holds and in which row order it was stored.
constexpr std::uint32_t canvas_width = 12;
constexpr std::uint32_t canvas_height = 2;

std::uint32_t mark_colour(std::uint32_t layer, std::uint32_t row) {
  return 0x80000000u | (layer + 1) << 16 | (row + 1) << 8 | 0x5A;
}

struct PaintRecord {
  std::uint32_t layer;
  bool canvas_was_zero;
  std::size_t files_present;
};

class LayerGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::fs::create_directory(maps()); }

  ts::fs::path maps() const { return dir_ / "maps"; }
  std::string base_name() const { return (maps() / "town").string(); }

  bool canvas_is_zero() const {
    for (const std::uint8_t byte : canvas_) {
      if (byte != 0) return false;
    }
    return true;
  }

  std::size_t files_in_maps() const {
    std::error_code error;
    return ts::fs::is_directory(maps(), error) ? ts::list_files(maps()).size() : 0;
  }

  // A paint operation that records each call and marks the layer's pixels.
  std::function<void(std::uint32_t)> recording_paint() {
    return [this](std::uint32_t layer) {
      records_.push_back({layer, canvas_is_zero(), files_in_maps()});
      for (std::uint32_t row = 0; row < canvas_height; ++row) {
        const std::size_t at = (std::size_t{row} * canvas_width + layer % canvas_width) * 4;
        const std::uint32_t colour = mark_colour(layer, row);
        for (unsigned j = 0; j < 4; ++j) canvas_[at + j] = ts::colour_byte(colour, j);
      }
    };
  }

  void run(std::uint32_t layer_count, tilekit::MergeSet& merge_set, const std::function<void(std::uint32_t)>& paint) {
    tilekit::write_layer_groups(layer_count, merge_set, base_name(), canvas_.data(),
                                static_cast<std::uint32_t>(canvas_.size()), canvas_width, canvas_height, paint);
  }

  ts::TempDir dir_;
  std::vector<std::uint8_t> canvas_ = std::vector<std::uint8_t>(canvas_width * canvas_height * 4, 0);
  std::vector<PaintRecord> records_;
};

struct GroupCase {
  std::uint32_t layer_count;
  std::vector<std::string> merge_args;
  std::vector<std::uint32_t> painted;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> files;  // name, layers it holds
  tilekit::MergeSet left_over;
};

TEST_F(LayerGroupsTest, MergeIndexTable) {
  const GroupCase cases[] = {
      {0, {}, {}, {}, {}},
      {3, {}, {0, 1, 2}, {{"town+000.bmp", {0}}, {"town+001.bmp", {1}}, {"town+002.bmp", {2}}}, {}},
      {10, {"0", "3"}, {0, 3}, {{"town+000+003.bmp", {0, 3}}}, {}},
      {10, {"3", "0"}, {0, 3}, {{"town+000+003.bmp", {0, 3}}}, {}},
      {10, {"3", "0", "3"}, {0, 3}, {{"town+000+003.bmp", {0, 3}}}, {}},
      {10, {"2", "9"}, {2, 9}, {{"town+002+009.bmp", {2, 9}}}, {}},
      {10, {"0", "9", "12"}, {0, 9}, {{"town+000+009.bmp", {0, 9}}}, {12}},
      {10, {"0", "3", "12"}, {0, 3}, {}, {12}},
      {10, {"12"}, {}, {}, {12}},
      {10, {"-1"}, {}, {}, {4294967295u}},
      {10, {"abc"}, {0}, {{"town+000.bmp", {0}}}, {}},
      {10, {"5x"}, {5}, {{"town+005.bmp", {5}}}, {}},
      {3, {"2", "1", "0"}, {0, 1, 2}, {{"town+000+001+002.bmp", {0, 1, 2}}}, {}},
      {1, {"0"}, {0}, {{"town+000.bmp", {0}}}, {}},
      {1001, {"1000", "7"}, {7, 1000}, {{"town+007+1000.bmp", {7, 1000}}}, {}},
  };
  for (const GroupCase& c : cases) {
    std::string args;
    for (const std::string& arg : c.merge_args) args += " " + arg;
    SCOPED_TRACE(testing::Message() << c.layer_count << " layers, merge indices:" << args);
    ts::fs::remove_all(maps());
    ts::fs::create_directory(maps());
    records_.clear();
    std::fill(canvas_.begin(), canvas_.end(), std::uint8_t{0});  // a case may leave a group unwritten

    tilekit::MergeSet merge_set = tilekit::build_merge_set(c.merge_args);
    const bool selecting = !merge_set.empty();
    run(c.layer_count, merge_set, recording_paint());

    std::vector<std::uint32_t> painted;
    for (const PaintRecord& record : records_) painted.push_back(record.layer);
    EXPECT_EQ(painted, c.painted);
    for (std::size_t k = 0; k < records_.size(); ++k) {
      // One layer per picture without indices; one group painted over a cleared canvas with them.
      EXPECT_EQ(records_[k].canvas_was_zero, !selecting || k == 0) << "painting layer " << records_[k].layer;
      EXPECT_EQ(records_[k].files_present, selecting ? 0 : k) << "painting layer " << records_[k].layer;
    }
    EXPECT_EQ(merge_set, c.left_over);
    EXPECT_EQ(canvas_is_zero(), !c.files.empty() || c.painted.empty()) << "canvas after the loop";

    std::vector<std::string> names;
    for (const auto& file : c.files) names.push_back(file.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ts::list_files(maps()), names);
    for (const auto& [name, layers] : c.files) {
      SCOPED_TRACE(name);
      const ts::Picture picture = ts::load_picture(maps() / name);
      ASSERT_EQ(picture.width, canvas_width);
      ASSERT_EQ(picture.height, canvas_height);
      for (std::uint32_t y = 0; y < canvas_height; ++y) {
        for (std::uint32_t x = 0; x < canvas_width; ++x) {
          std::uint32_t expected = 0;
          for (const std::uint32_t layer : layers) {
            if (layer % canvas_width == x) expected = mark_colour(layer, y);
          }
          EXPECT_EQ(picture.at(x, y), expected) << "pixel " << x << ", " << y;
        }
      }
    }
  }
}

// A layer that paints nothing still counts: its index is in the name and its picture is written.
TEST_F(LayerGroupsTest, PaintThatPaintsNothing) {
  tilekit::MergeSet none;
  std::vector<std::uint32_t> painted;
  run(2, none, [&](std::uint32_t layer) { painted.push_back(layer); });
  EXPECT_EQ(painted, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(ts::list_files(maps()), (std::vector<std::string>{"town+000.bmp", "town+001.bmp"}));
  for (const char* name : {"town+000.bmp", "town+001.bmp"}) {
    const ts::Picture picture = ts::load_picture(maps() / name);
    EXPECT_EQ(picture.width, canvas_width);
    EXPECT_EQ(picture.height, canvas_height);
    EXPECT_EQ(picture.pixels, std::vector<std::uint32_t>(canvas_width * canvas_height, 0)) << name;
  }
}

// The name of a picture that cannot be created ends the run at the first layer.
TEST_F(LayerGroupsTest, MissingOutputDirectoryStopsAtFirstLayer) {
  ts::fs::remove(maps());
  tilekit::MergeSet none;
  const std::string first = base_name() + "+000.bmp";
  EXPECT_EXIT(ts::as_program([&] { run(3, none, recording_paint()); }), ts::exited_with_failure(),
              exactly("Could not open " + first + " (No such file or directory)\n"));
  EXPECT_TRUE(ts::fs::is_empty(dir_.path()));
}

// ---------------------------------------------------------------------------------------------
// The layer loop in bands, on a canvas of several bands: 200 x 700 pixels in cells of 10, so the
// loop's bands of band_bytes hold 327 rows. Each layer is a rectangle of cells, every third one
// empty; its paint operation fills the non-empty cells it is asked for with the layer's colour,
// and leaves out those the step says a later layer covers.

constexpr std::uint32_t band_canvas_width = 200;
constexpr std::uint32_t band_canvas_height = 700;
constexpr std::uint32_t band_cell = 10;

std::uint32_t layer_colour(std::uint32_t layer) { return 0x80000000u | (layer + 1) * 0x010305u; }

bool empty_at(std::uint32_t layer, std::size_t r, std::size_t c) { return (layer + r + 2 * c) % 3 == 0; }

class BandLayerGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::fs::create_directory(maps()); }

  ts::fs::path maps() const { return dir_ / "maps"; }
  std::string base_name() const { return (maps() / "town").string(); }

  // Layer k as a rectangle of cells; its cells live in cells_[k].
  void add_layer(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    const auto k = static_cast<std::uint32_t>(layers_.size());
    std::vector<std::uint8_t> cells;
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t c = 0; c < width; ++c) {
        const bool empty = empty_at(k, r, c);
        cells.push_back(empty ? 0xFF : 0);
        cells.push_back(empty ? 0xFF : 0);
      }
    }
    cells_.push_back(std::move(cells));
    layers_.push_back({x, y, width, height, nullptr});
  }

  void run(tilekit::MergeSet& merge_set) {
    for (std::size_t k = 0; k < layers_.size(); ++k) layers_[k].cells = cells_[k].data();
    tilekit::write_layer_groups(
        static_cast<std::uint32_t>(layers_.size()), merge_set, base_name(), band_canvas_width, band_canvas_height,
        [this](std::uint32_t index, const tilekit::PaintStep& step, std::uint8_t* rows) {
          {
            // Pictures written at once paint on several threads.
            const std::lock_guard<std::mutex> lock(painted_mutex_);
            painted_.push_back(index);
          }
          EXPECT_GE(step.row_count, 1u);
          EXPECT_LE(std::size_t{step.row_count} * band_canvas_width * 4, tilekit::band_bytes);
          EXPECT_LE(step.first_row + step.row_count, band_canvas_height);
          const tilekit::TileLayer& layer = layers_[index];
          for (std::uint32_t y = step.first_row; y < step.first_row + step.row_count; ++y) {
            const std::uint32_t r = y / band_cell - layer.y;
            if (y / band_cell < layer.y || r >= layer.height) continue;
            for (std::uint32_t c = 0; c < layer.width; ++c) {
              if (empty_at(index, r, c) || step.covered_later(layer.x + c, layer.y + r)) continue;
              for (std::uint32_t x = (layer.x + c) * band_cell; x < (layer.x + c + 1) * band_cell; ++x) {
                std::uint8_t* pixel = rows + (std::size_t{y - step.first_row} * band_canvas_width + x) * 4;
                for (unsigned j = 0; j < 4; ++j) pixel[j] = ts::colour_byte(layer_colour(index), j);
              }
            }
          }
        },
        layers_, band_cell);
  }

  // The picture of `group`: each layer's non-empty cells over the earlier ones, on zero.
  void expect_picture_of(const std::string& name, const std::vector<std::uint32_t>& group) const {
    SCOPED_TRACE(name);
    const ts::Picture picture = ts::load_picture(maps() / name);
    ASSERT_EQ(picture.width, band_canvas_width);
    ASSERT_EQ(picture.height, band_canvas_height);
    std::vector<std::uint32_t> want(std::size_t{band_canvas_width} * band_canvas_height, 0);
    for (const std::uint32_t k : group) {
      const tilekit::TileLayer& layer = layers_[k];
      for (std::uint32_t r = 0; r < layer.height; ++r) {
        for (std::uint32_t c = 0; c < layer.width; ++c) {
          if (empty_at(k, r, c)) continue;
          for (std::uint32_t y = (layer.y + r) * band_cell; y < (layer.y + r + 1) * band_cell; ++y) {
            for (std::uint32_t x = (layer.x + c) * band_cell; x < (layer.x + c + 1) * band_cell; ++x) {
              want[std::size_t{y} * band_canvas_width + x] = layer_colour(k);
            }
          }
        }
      }
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (picture.pixels[i] != want[i] && wrong++ < 3) {
        ADD_FAILURE() << "pixel " << i % band_canvas_width << ", " << i / band_canvas_width << ": " << std::hex
                      << picture.pixels[i] << " instead of " << want[i];
      }
    }
    EXPECT_EQ(wrong, 0u);
  }

  ts::TempDir dir_;
  std::vector<tilekit::TileLayer> layers_;
  std::vector<std::vector<std::uint8_t>> cells_;
  std::mutex painted_mutex_;
  std::vector<std::uint32_t> painted_;  // layer of each paint call, in call order
};

// Without merge indices every picture shows its own layer alone: what a larger picture before it
// painted is cleared, inside its bands and across their edges.
TEST_F(BandLayerGroupsTest, EachPictureShowsOnlyItsLayer) {
  add_layer(0, 0, 20, 70);   // the whole canvas
  add_layer(5, 30, 4, 6);    // small, across the edge between the first two bands (row 373)
  add_layer(0, 0, 0, 5);     // zero width: an empty picture
  add_layer(12, 60, 8, 10);  // the bottom right corner, in the last band
  add_layer(3, 2, 1, 1);     // one cell at the top
  add_layer(0, 0, 20, 70);
  tilekit::MergeSet none;
  const std::vector<std::string> announced = tilekit::picture_names(6, none, base_name());
  run(none);
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (std::uint32_t k = 0; k < layers_.size(); ++k) {
    names.push_back(tilekit::format_string("town+%03d.bmp", static_cast<int>(k)));
    paths.push_back((maps() / names.back()).string());
    expect_picture_of(names.back(), {k});
  }
  EXPECT_EQ(ts::list_files(maps()), names);
  EXPECT_EQ(announced, paths) << "the names known before the run are those it writes, in order";
  EXPECT_TRUE(none.empty());
}

// With merge indices the pictures, names and leftover indices are those of the loop with a
// canvas; a merged picture that is not written is not painted either.
TEST_F(BandLayerGroupsTest, MergeIndicesAsWithACanvas) {
  struct Case {
    std::vector<std::string> merge_args;
    std::vector<std::uint32_t> group;  // the picture's layers; none when nothing is written
    tilekit::MergeSet left_over;
  };
  const Case cases[] = {
      {{"0", "3"}, {0, 3}, {}},
      {{"3", "0", "3"}, {0, 3}, {}},
      {{"1", "2", "4"}, {1, 2, 4}, {}},
      {{"0", "5", "12"}, {0, 5}, {12}},  // the last layer is listed: written
      {{"0", "3", "12"}, {}, {12}},      // 12 names no layer and 5 is not listed
      {{"12"}, {}, {12}},
      {{"-1"}, {}, {4294967295u}},
      {{"abc"}, {0}, {}},
      {{"5", "4", "3", "2", "1", "0"}, {0, 1, 2, 3, 4, 5}, {}},
  };
  add_layer(0, 0, 20, 70);
  add_layer(2, 20, 15, 30);  // over the band edge
  add_layer(0, 0, 0, 0);
  add_layer(1, 1, 19, 69);
  add_layer(6, 32, 2, 8);
  add_layer(0, 60, 20, 10);
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& arg : c.merge_args) args += " " + arg;
    SCOPED_TRACE("merge indices:" + args);
    ts::fs::remove_all(maps());
    ts::fs::create_directory(maps());
    painted_.clear();
    tilekit::MergeSet merge_set = tilekit::build_merge_set(c.merge_args);
    const std::vector<std::string> announced = tilekit::picture_names(6, merge_set, base_name());
    run(merge_set);
    EXPECT_EQ(merge_set, c.left_over);
    std::vector<std::string> names;
    std::vector<std::string> paths;
    if (!c.group.empty()) {
      std::string name = "town";
      for (const std::uint32_t k : c.group) name += tilekit::format_string("+%03d", static_cast<int>(k));
      names.push_back(name + ".bmp");
      paths.push_back((maps() / names.back()).string());
      expect_picture_of(names.back(), c.group);
    }
    EXPECT_EQ(ts::list_files(maps()), names);
    EXPECT_EQ(announced, paths) << "the names known before the run are those it writes";
    // Every band paints the picture's layers in ascending order.
    if (c.group.empty()) {
      EXPECT_TRUE(painted_.empty());
    } else {
      for (std::size_t n = 0; n < painted_.size(); ++n) {
        EXPECT_EQ(painted_[n], c.group[n % c.group.size()]) << "paint call " << n;
      }
      EXPECT_EQ(painted_.size() % c.group.size(), 0u);
    }
  }
}

// A picture writer that asks for the bands top-down (as a format that stores rows in that order
// would) and keeps the pictures in memory; it can set a cancellation flag after some bands.
class MemoryWriter final : public tilekit::PictureWriter {
 public:
  struct Picture {
    std::string path;
    std::vector<std::uint8_t> pixels;  // rows top-down
  };
  std::vector<Picture> pictures;
  std::atomic<bool>* cancel_after_first_band = nullptr;

  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> band,
                      const tilekit::BandFill& fill, tilekit::PictureTurn& turn) override {
    const std::size_t row_bytes = std::size_t{width} * 4;
    const auto band_rows = static_cast<std::uint32_t>(band.size() / row_bytes);
    turn.reserve(tilekit::PictureTurn::size_unknown);
    pictures.push_back({path, {}});
    for (std::uint32_t first = 0; first < height; first += band_rows) {
      const std::uint32_t rows = std::min(band_rows, height - first);
      fill(first, rows);
      pictures.back().pixels.insert(pictures.back().pixels.end(), band.data(), band.data() + rows * row_bytes);
      if (cancel_after_first_band != nullptr) cancel_after_first_band->store(true);
    }
    turn.commit();
    return 1000 + pictures.size();  // a size of its own, to tell its answer from a BMP file's
  }
};

// The layer loop writes through the caller's writer in the writer's band order and returns the
// names and sizes the writer reported; a set cancellation flag stops it before the next band.
TEST(LayerLoop, WritesThroughTheCallersWriterAndStopsWhenCancelled) {
  // Two layers of 1 x 3 cells of 2 pixels, at columns 0 and 1: a canvas of 4 x 6 pixels, written
  // in bands of 1 row (its rows are 16 bytes; the band is band_bytes).
  constexpr std::uint32_t cell = 2;
  const std::vector<std::uint8_t> cells(6, 0);
  const std::vector<tilekit::TileLayer> layers = {{0, 0, 1, 3, cells.data()}, {1, 0, 1, 3, cells.data()}};
  const tilekit::BandPaint paint = [&](std::uint32_t index, const tilekit::PaintStep& step, std::uint8_t* rows) {
    const tilekit::TileLayer& layer = layers[index];
    const tilekit::RowRange range = tilekit::rows_in_band(step, std::size_t{layer.y} * cell, std::size_t{layer.height} * cell);
    for (std::size_t y = range.first; y < range.end; ++y) {
      for (std::size_t x = std::size_t{layer.x} * cell; x < (std::size_t{layer.x} + layer.width) * cell; ++x) {
        rows[((y - step.first_row) * 4 + x) * 4] = static_cast<std::uint8_t>(0x10 + index);
      }
    }
  };
  {
    SCOPED_TRACE("written");
    MemoryWriter writer;
    tilekit::MergeSet merge_set;
    const std::vector<tilekit::WrittenPicture> written =
        tilekit::write_layer_groups(2, merge_set, "map", 4, 6, paint, layers, cell, writer);
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(writer.pictures.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(written[k].name, writer.pictures[k].path);
      EXPECT_EQ(written[k].bytes, 1001 + k);
      // Layer k fills pixel columns 2k and 2k + 1 of every row, and nothing else.
      std::vector<std::uint8_t> want(4 * 6 * 4, 0);
      for (std::size_t y = 0; y < 6; ++y) {
        for (std::size_t x = 2 * k; x < 2 * k + 2; ++x) want[(y * 4 + x) * 4] = static_cast<std::uint8_t>(0x10 + k);
      }
      EXPECT_EQ(writer.pictures[k].pixels, want) << "picture " << k;
    }
    EXPECT_EQ(written[0].name, "map+000.bmp");
    EXPECT_EQ(written[1].name, "map+001.bmp");
  }
  {
    SCOPED_TRACE("cancelled");
    MemoryWriter writer;
    std::atomic<bool> cancel{false};
    writer.cancel_after_first_band = &cancel;
    std::vector<std::uint32_t> painted;
    tilekit::MergeSet merge_set;
    EXPECT_THROW(tilekit::write_layer_groups(
                     2, merge_set, "map", 4, 6,
                     [&](std::uint32_t index, const tilekit::PaintStep& step, std::uint8_t* rows) {
                       painted.push_back(index);
                       paint(index, step, rows);
                     },
                     layers, cell, writer, &cancel),
                 tilekit::Cancelled);
    EXPECT_EQ(painted, std::vector<std::uint32_t>{0}) << "only the first band of the first picture";
  }
}

// A writer of pictures written at once, each on its own thread, that follows a script: a picture
// reserves its space (through PictureTurn::reserve_with), may wait for events of others
// before it paints, and may fail. It records the pictures that reserved their space and those
// that took their names (PictureTurn::commit), in that order, and how many were
// being written at the same time at most.
class ScriptedWriter final : public tilekit::PictureWriter {
 public:
  struct Step {
    std::vector<std::string> wait_for;  // events ("failed 4", "written 2") to wait for first
    bool fails = false;
    bool reservation_fails = false;     // the space cannot be had (before any waiting)
  };
  explicit ScriptedWriter(std::map<std::size_t, Step> script) : script_(std::move(script)) {}

  std::uint64_t write(const std::string& path, std::uint32_t /*width*/, std::uint32_t height,
                      std::span<std::uint8_t> /*band*/, const tilekit::BandFill& fill,
                      tilekit::PictureTurn& turn) override {
    // Names end in "+NNN.bmp".
    const std::size_t k = std::stoul(path.substr(path.size() - 7, 3));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      EXPECT_TRUE(turn.side_by_side()) << path;
      most_at_once = std::max(most_at_once, ++at_once_);
    }
    const Step step = script_.count(k) != 0 ? script_.at(k) : Step{};
    turn.reserve_with([&] {
      if (step.reservation_fails) {
        mark("failed " + std::to_string(k));
        tilekit::fail("picture %zu: no space\n", k);
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      reserved.push_back(k);
    });
    for (const std::string& event : step.wait_for) wait_for(event);
    struct Leave {
      ScriptedWriter& writer;
      ~Leave() {
        const std::lock_guard<std::mutex> lock(writer.mutex_);
        --writer.at_once_;
      }
    } leave{*this};
    if (step.fails) {
      mark("failed " + std::to_string(k));
      tilekit::fail("picture %zu failed\n", k);
    }
    fill(0, height);
    mark("written " + std::to_string(k));
    turn.commit();
    const std::lock_guard<std::mutex> lock(mutex_);
    in_place.push_back(k);
    return k;
  }
  unsigned pictures_at_once() const override { return 8; }

  std::vector<std::size_t> reserved;
  std::vector<std::size_t> in_place;
  std::size_t most_at_once = 0;

 private:
  void mark(const std::string& event) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      events_.insert(event);
    }
    changed_.notify_all();
  }
  void wait_for(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.count(event) != 0; }))
        << "no " << event;
  }

  std::map<std::size_t, Step> script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> events_;
  std::size_t at_once_ = 0;
};

// Writes the six pictures of six one-cell layers (a 2 x 2 canvas, 2-pixel cells) named "map"
// through `writer`; the pictures written go to `written`. Returns the failure's message, or empty.
std::string write_six_layers(tilekit::PictureWriter& writer, std::vector<tilekit::WrittenPicture>& written) {
  const std::vector<std::uint8_t> cells(2, 0);
  const std::vector<tilekit::TileLayer> layers(6, tilekit::TileLayer{0, 0, 1, 1, cells.data()});
  const tilekit::BandPaint paint = [](std::uint32_t, const tilekit::PaintStep&, std::uint8_t*) {};
  try {
    tilekit::MergeSet merge_set;
    written = tilekit::write_layer_groups(6, merge_set, "map", 2, 2, paint, layers, 2, writer);
  } catch (const tilekit::Failure& error) {
    return error.what();
  }
  return {};
}

// Pictures written at once take their names strictly in writing order, so that the pictures in
// place are always the first ones; the failure the run reports is the first in writing order,
// whichever failed first in time, and the pictures after it are dropped.
TEST(LayerLoop, PicturesWrittenAtOnceTakeTheirNamesInWritingOrder) {
  using Step = ScriptedWriter::Step;
  struct Case {
    const char* name;
    std::map<std::size_t, Step> script;
    std::string failure;  // "" when the run succeeds
    std::vector<std::size_t> in_place;
  };
  const std::vector<Case> cases = {
      {"all written, the last first",
       {{0, {{"written 1"}}}, {1, {{"written 2"}}}, {2, {{"written 3"}}}, {3, {{"written 4"}}}, {4, {{"written 5"}}}},
       "",
       {0, 1, 2, 3, 4, 5}},
      {"a later picture fails while earlier ones are being written",
       {{0, {{"failed 2"}}}, {1, {{"failed 2"}}}, {2, {{}, true}}, {3, {{"failed 2"}}}, {4, {{"failed 2"}}}},
       "picture 2 failed\n",
       {0, 1}},
      {"a later picture fails first, then an earlier one",
       {{1, {{"failed 4"}, true}}, {4, {{}, true}}, {5, {{"failed 4"}}}},
       "picture 1 failed\n",
       {0}},
      {"the first picture fails after all the others are written",
       {{0, {{"written 1", "written 2", "written 3", "written 4", "written 5"}, true}}},
       "picture 0 failed\n",
       {}},
      {"the third picture finds no space: the later ones reserve none",
       {{0, {{"failed 2"}}}, {1, {{"failed 2"}}}, {2, {{}, false, true}}},
       "picture 2: no space\n",
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer(c.script);
    std::vector<tilekit::WrittenPicture> written;
    const std::string failure = write_six_layers(writer, written);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(writer.in_place, c.in_place);
    // Space is reserved in writing order, up to the first failure.
    for (std::size_t n = 0; n < writer.reserved.size(); ++n) EXPECT_EQ(writer.reserved[n], n);
    if (c.failure.find("no space") != std::string::npos) {
      EXPECT_EQ(writer.reserved.size(), c.in_place.size());
    }
    if (c.failure.empty()) {
      EXPECT_EQ(writer.most_at_once, 6u) << "the six pictures were not all written at once";
      ASSERT_EQ(written.size(), 6u);
      for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(written[k].name, "map+00" + std::to_string(k) + ".bmp");
        EXPECT_EQ(written[k].bytes, k);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A full disk met by pictures written at once, where space cannot be reserved: the picture that
// finds it full (PictureTurn::full_disk) while the later ones are in flight has them dropped,
// waits for the earlier ones to take their names, and goes on; the dropped pictures are then
// written again, one at a time. Finding the disk full again, alone, the failure stands.

// Six pictures written at once; picture 2 finds the disk full once every picture has started,
// and `full_again` times more after that.
class FullDiskWriter final : public tilekit::PictureWriter {
 public:
  explicit FullDiskWriter(int full_again) : full_again_(full_again) {}

  std::uint64_t write(const std::string& path, std::uint32_t /*width*/, std::uint32_t height,
                      std::span<std::uint8_t> /*band*/, const tilekit::BandFill& fill,
                      tilekit::PictureTurn& turn) override {
    const std::size_t k = std::stoul(path.substr(path.size() - 7, 3));
    bool first = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      first = ++attempts[k] == 1;
      ++at_once_;
      if (room_made_) most_at_once_after = std::max(most_at_once_after, at_once_);
    }
    struct Leave {
      FullDiskWriter& writer;
      ~Leave() {
        const std::lock_guard<std::mutex> lock(writer.mutex_);
        --writer.at_once_;
      }
    } leave{*this};
    turn.reserve(tilekit::PictureTurn::size_unknown);
    if (first) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      // Every picture is in flight when picture 2 finds the disk full.
      EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return k == 2 ? started_ == 6 : asked_; }));
    }
    if (k == 2 && first) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        asked_ = true;
      }
      changed_.notify_all();
      EXPECT_TRUE(turn.full_disk());
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        room_made_ = true;
        placed_when_room_made = in_place;
      }
      for (int n = 0; n < full_again_; ++n) {
        if (!turn.full_disk()) tilekit::fail("picture 2: no space\n");
      }
    }
    fill(0, height);
    turn.commit();
    const std::lock_guard<std::mutex> lock(mutex_);
    in_place.push_back(k);
    return k;
  }
  unsigned pictures_at_once() const override { return 8; }

  std::map<std::size_t, int> attempts;
  std::vector<std::size_t> in_place;
  std::vector<std::size_t> placed_when_room_made;
  std::size_t most_at_once_after = 0;

 private:
  const int full_again_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t at_once_ = 0;
  bool asked_ = false;
  bool room_made_ = false;
};

TEST(LayerLoop, APictureThatFindsTheDiskFullDropsTheLaterOnesAndGoesOnAlone) {
  for (const bool full_again : {false, true}) {
    SCOPED_TRACE(full_again ? "full again alone" : "room enough once the later ones are dropped");
    FullDiskWriter writer(full_again ? 1 : 0);
    std::vector<tilekit::WrittenPicture> written;
    const std::string failure = write_six_layers(writer, written);
    // Before picture 2 went on, the earlier ones had their names.
    EXPECT_EQ(writer.placed_when_room_made, (std::vector<std::size_t>{0, 1}));
    if (full_again) {
      EXPECT_EQ(failure, "picture 2: no space\n");
      EXPECT_EQ(writer.in_place, (std::vector<std::size_t>{0, 1}));
      EXPECT_EQ(writer.attempts, (std::map<std::size_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
      continue;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(writer.most_at_once_after, 1u) << "pictures written beside one another after the full disk";
    EXPECT_EQ(writer.in_place, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // The dropped pictures were written again, once each.
    EXPECT_EQ(writer.attempts, (std::map<std::size_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}}));
    ASSERT_EQ(written.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(written[k].name, "map+00" + std::to_string(k) + ".bmp");
  }
}

// A writer that commits its picture before reserving its space, and so before its turn in writing
// order, is stopped there: its file never takes the picture's name and is removed.
TEST(PictureTurns, ACommitBeforeTheReservationIsRefusedAndLeavesNoFile) {
  ts::TempDir dir;
  {
    tilekit::PictureTurn turn;
    tilekit::OutputFile file((dir / "p.bmp").string());
    turn.create(file);
    const std::uint8_t byte = 0;
    file.write(&byte, 1);
    EXPECT_THROW(turn.commit(), std::logic_error);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file created with or without the check of its name first comes out the same: new, over an
// older file (whose permission bits it keeps), and refused over a directory or a read-only file
// with the same message, the older file as it was.
TEST(OutputFiles, CreatedWithOrWithoutTheNameCheckedFirstEndTheSame) {
  enum class Before { nothing, file, directory, read_only };
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  const std::vector<std::uint8_t> older = {'o', 'l', 'd', 'e', 'r'};
  for (const Before before : {Before::nothing, Before::file, Before::directory, Before::read_only}) {
    for (const bool checked_first : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(before)) + (checked_first ? ", create" : ", create_new"));
#ifndef _WIN32
      if (before == Before::read_only && ::geteuid() == 0) continue;  // the superuser may write any file
#endif
      ts::TempDir dir;
      const fs::path path = dir / "p.bmp";
      if (before == Before::directory) fs::create_directory(path);
      if (before == Before::file || before == Before::read_only) ts::write_file(path, older);
      if (before == Before::file) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      if (before == Before::read_only) fs::permissions(path, fs::perms::owner_read);
      std::string failure;
      try {
        tilekit::OutputFile file(path.string());
        if (checked_first) {
          file.create();
        } else {
          file.create_new();
        }
        file.write(bytes.data(), bytes.size());
        file.commit();
      } catch (const tilekit::Failure& refused) {
        failure = refused.what();
      }
      if (before == Before::read_only) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
      EXPECT_EQ(ts::list_files(dir.path()), before == Before::directory ? std::vector<std::string>{} : std::vector<std::string>{"p.bmp"});
      switch (before) {
        case Before::nothing:
        case Before::file:
          EXPECT_EQ(failure, "");
          EXPECT_EQ(ts::read_file(path), bytes);
#ifndef _WIN32
          if (before == Before::file) {
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
          }
#endif
          break;
        case Before::directory:
          EXPECT_EQ(failure, "Could not open " + path.string() + " (Is a directory)\n");
          EXPECT_TRUE(fs::is_directory(path));
          break;
        case Before::read_only:
          EXPECT_EQ(failure, "Could not open " + path.string() + " (Permission denied)\n");
          EXPECT_EQ(ts::read_file(path), older);
          break;
      }
    }
  }
}

}  // namespace
