// End-to-end tests of the tilejoin2 program: runs the built binary in a temporary directory on
// atlases and grid maps made here, and checks exit status, standard error, the files left on disk
// and every pixel of the written pictures (with the tests' own reader and with stb_image).
#include <gtest/gtest.h>

#ifdef _WIN32
#include "tilekit/platform/windows_api.h"
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Picture;
using testing_support::put_u16;
using testing_support::expect_clean_exit;
using testing_support::expect_picture;
using testing_support::hex;
using testing_support::expect_refusal;
using testing_support::RunResult;
using testing_support::Workspace;

constexpr std::uint8_t E = 0xFF;  // both bytes of an empty cell

// ---- grid maps ----

// One layer as the test describes it; cells are tile column, tile row pairs, row by row. Layer 0
// is the base grid (its x and y must be 0), the others are the patches.
using Layer = reference::MapLayer;
using reference::encode_bmp;
using reference::encode_grid_map;

// The layers as the reference painters read them.
std::vector<reference::LayerView> layer_views(const std::vector<Layer>& layers) {
  std::vector<reference::LayerView> views;
  for (const Layer& layer : layers) views.push_back({layer.x, layer.y, layer.width, layer.height, layer.cells.data()});
  return views;
}

// ---- atlases ----

// Two atlases as files and the combined atlas they stack into, held top-down as the test expects
// it: pixel (x, Y) of the combined atlas holds the first bytes of atlas_colour(x, Y), so the
// first atlas holds rows 0 .. h1 - 1 and the second rows h1 .. h1 + h2 - 1. Row fill bytes are 0.
struct AtlasPair {
  reference::AtlasRows combined;
  std::vector<std::uint8_t> first_file;  // both stored bottom-up
  std::vector<std::uint8_t> second_file;
};

AtlasPair make_atlas_pair(std::uint32_t width, std::uint32_t first_rows, std::uint32_t second_rows,
                          std::uint16_t bit_count = 32) {
  AtlasPair pair;
  pair.combined = reference::atlas_rows(width, first_rows + second_rows, bit_count);
  pair.first_file = encode_bmp(pair.combined.file(0, first_rows));
  pair.second_file = encode_bmp(pair.combined.file(first_rows, second_rows));
  return pair;
}

// ---- the expected pictures ----

// The picture of one output group as reference::paint_whole_layer paints it: the group's layers
// in ascending index order over the combined atlas, bytes past its end reading as 0.
Picture paint_reference(const std::vector<Layer>& layers, const std::set<std::uint32_t>& group, const AtlasPair& atlas) {
  return testing_support::picture_of(reference::paint_picture(layer_views(layers),
                                                              std::vector<std::uint32_t>(group.begin(), group.end()),
                                                              atlas.combined.view(), 16, reference::paint_whole_layer));
}

#ifdef _WIN32

// Deletions of files in a directory and the listed subdirectories of it, as paths relative to that
// directory: those of each directory in the order they happened there, the directories one after
// the other (the directory first, then the subdirectories as listed). Changes in two directories
// come with no common order, and Wine reports none for a watch on a whole tree, so the order
// across directories is not observed here. The changes reach a watch a little after the
// deleting process has ended, so deleted() waits for them.
class DeletionLog {
 public:
  DeletionLog(const fs::path& root, const std::vector<std::string>& subdirectories) {
    watches_.push_back(std::make_unique<Watch>(root, ""));
    for (const std::string& subdirectory : subdirectories) {
      watches_.push_back(std::make_unique<Watch>(root / subdirectory, subdirectory + "/"));
    }
  }

  bool ok() const {
    return std::all_of(watches_.begin(), watches_.end(), [](const auto& watch) { return watch->ok(); });
  }

  std::vector<std::string> deleted() {
    std::vector<std::string> names;
    for (const auto& watch : watches_) watch->collect(names);
    return names;
  }

 private:
  // One directory, read asynchronously; the system keeps the changes that happen between reads.
  class Watch {
   public:
    Watch(const fs::path& directory, std::string label)
        : label_(std::move(label)),
          directory_(::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
          event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
      ok_ = directory_ != INVALID_HANDLE_VALUE && event_ != nullptr && request();
    }
    ~Watch() {
      if (pending_) {
        ::CancelIo(directory_);
        DWORD ignored = 0;
        ::GetOverlappedResult(directory_, &overlapped_, &ignored, TRUE);
      }
      if (directory_ != INVALID_HANDLE_VALUE) ::CloseHandle(directory_);
      if (event_ != nullptr) ::CloseHandle(event_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool ok() const { return ok_; }

    // Appends the deletions, waiting up to 5 seconds for the first changes and then as long as
    // more arrive within 300 ms.
    void collect(std::vector<std::string>& names) {
      for (DWORD wait = 5000; pending_ && ::WaitForSingleObject(event_, wait) == WAIT_OBJECT_0; wait = 300) {
        pending_ = false;
        DWORD bytes = 0;
        if (::GetOverlappedResult(directory_, &overlapped_, &bytes, FALSE) == 0) break;
        for (DWORD at = 0; bytes != 0;) {
          const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
          if (change->Action == FILE_ACTION_REMOVED) {
            const std::wstring name(change->FileName, change->FileNameLength / sizeof(WCHAR));
            names.push_back(label_ + fs::path(name).string());
          }
          if (change->NextEntryOffset == 0) break;
          at += change->NextEntryOffset;
        }
        if (!request()) break;
      }
    }

   private:
    bool request() {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_;
      ::ResetEvent(event_);
      pending_ = ::ReadDirectoryChangesW(directory_, buffer_, sizeof buffer_, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                         nullptr, &overlapped_, nullptr) != 0;
      return pending_;
    }

    std::string label_;
    HANDLE directory_;
    HANDLE event_;
    OVERLAPPED overlapped_{};
    alignas(DWORD) std::uint8_t buffer_[16384];
    bool pending_ = false;
    bool ok_ = true;
  };

  std::vector<std::unique_ptr<Watch>> watches_;
};

#else

// Deletions of files in a directory and the listed subdirectories of it, in the order they
// happened, as paths relative to that directory (inotify queues them as the unlink calls run, so
// they are all there once the program has ended).
class DeletionLog {
 public:
  DeletionLog(const fs::path& root, const std::vector<std::string>& subdirectories)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch(root, "");
    for (const std::string& subdirectory : subdirectories) watch(root / subdirectory, subdirectory + "/");
    if (fd_ < 0) ok_ = false;
  }
  ~DeletionLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeletionLog(const DeletionLog&) = delete;
  DeletionLog& operator=(const DeletionLog&) = delete;

  bool ok() const { return ok_; }

  std::vector<std::string> deleted() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_DELETE) != 0) names.push_back(labels_[event->wd] + event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  void watch(const fs::path& directory, const std::string& label) {
    const int watch = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, directory.c_str(), IN_DELETE);
    if (watch < 0) ok_ = false;
    labels_[watch] = label;
  }

  int fd_;
  bool ok_ = true;
  std::map<int, std::string> labels_;
};

#endif

// ---- the run directory ----

constexpr const char* map_path = "maps/00123.dat";

// The two atlases and the grid map of a run, in a workspace with a folder maps/.
void put_inputs(const Workspace& dir, const std::vector<Layer>& layers, const AtlasPair& atlas,
                const std::string& first = "a.bmp", const std::string& second = "b.bmp") {
  dir.put(first, atlas.first_file);
  dir.put(second, atlas.second_file);
  dir.put(map_path, encode_grid_map(layers));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// "maps/00123" followed by "+%03d" for each index of the group, and ".bmp".
std::string picture_name(const std::set<std::uint32_t>& group) {
  std::string name = "maps/00123";
  for (std::uint32_t index : group) {
    const std::string digits = std::to_string(index);
    // Appended piece by piece: g++ 12 at -O2 warns wrongly (-Wrestrict) about "+" + std::string.
    name += '+';
    name.append(digits.size() < 3 ? 3 - digits.size() : 0, '0');
    name += digits;
  }
  return name + ".bmp";
}

// Base grid 2 x 2; patch 1 beyond the base grid; patch 2 of zero width far away (it enlarges
// nothing); patch 3 overlapping the base grid with an empty second cell. Extent 4 x 3 cells.
std::vector<Layer> four_layer_map() {
  return {
      Layer{0, 0, 2, 2, {0, 0, 1, 0, 0, 1, 1, 2}},
      Layer{3, 1, 1, 2, {1, 3, 0, 4}},
      Layer{20, 30, 0, 3, {}},
      Layer{1, 1, 2, 1, {1, 4, E, E}},
  };
}

// Ten 1 x 1 layers at distinct places, each naming another tile: layer k at (k, k % 3).
std::vector<Layer> ten_layer_map() {
  std::vector<Layer> layers;
  for (std::uint16_t k = 0; k < 10; ++k) {
    layers.push_back(Layer{k, static_cast<std::uint16_t>(k % 3), 1, 1,
                           {static_cast<std::uint8_t>(k % 2), static_cast<std::uint8_t>(k % 5)}});
  }
  return layers;
}

// ---- output pictures ----

TEST(Tilejoin2, WritesOnePictureOfTheWholeExtentPerLayerBesideTheGridMap) {
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
  EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123.dat", "maps/00123+000.bmp", "maps/00123+001.bmp",
                                 "maps/00123+002.bmp", "maps/00123+003.bmp"}));
  for (std::uint32_t k = 0; k < 4; ++k) {
    const Picture want = paint_reference(layers, {k}, atlas);
    EXPECT_EQ(want.width, 64u);
    EXPECT_EQ(want.height, 48u);
    expect_picture(dir / picture_name({k}), want);
  }
}

TEST(Tilejoin2, NoLayerOfNonZeroSizeGivesEmptyPictures) {
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  put_inputs(dir, {Layer{0, 0, 0, 4, {}}, Layer{7, 9, 3, 0, {}}}, make_atlas_pair(16, 16, 16));
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
  for (std::uint32_t k = 0; k < 2; ++k) expect_picture(dir / picture_name({k}), Picture{});
}

TEST(Tilejoin2, MergeIndicesSelectTheLayersOfOnePicture) {
  struct Case {
    std::vector<std::string> indices;
    std::set<std::uint32_t> painted;  // empty: no picture
  };
  const std::vector<Case> cases = {
      {{"0", "3"}, {0, 3}},    {{"3", "0", "3"}, {0, 3}}, {{"2", "9"}, {2, 9}}, {{"0", "9", "12"}, {0, 9}},
      {{"0", "3", "12"}, {}},  {{"12"}, {}},              {{"-1"}, {}},         {{"abc"}, {0}},
      {{"5x"}, {5}},
  };
  const std::vector<Layer> layers = ten_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices));
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas);
    std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    expect_clean_exit(dir.run(args));
    std::vector<std::string> want = {"a.bmp", "b.bmp", "maps/00123.dat"};
    if (!c.painted.empty()) want.push_back(picture_name(c.painted));
    EXPECT_EQ(dir.all_files(), sorted(want));
    if (!c.painted.empty()) expect_picture(dir / picture_name(c.painted), paint_reference(layers, c.painted, atlas));
  }
}

TEST(Tilejoin2, PatchCellsReplaceTheBaseGridAndItsEmptyCellsLetItShow) {
  // Base grid 3 x 3 of tile (0, 0); the patch at (1, 1) names tile (1, 2), then empty, empty, (1, 2).
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {
      Layer{0, 0, 3, 3, std::vector<std::uint8_t>(18, 0)},
      Layer{1, 1, 2, 2, {1, 2, E, E, E, E, 1, 2}},
  };
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path, "0", "1"}));
  const Picture picture = testing_support::load_picture(dir / "maps/00123+000+001.bmp");
  ASSERT_EQ(picture.width, 48u);
  ASSERT_EQ(picture.height, 48u);
  using testing_support::atlas_colour;
  for (std::uint32_t k = 0; k < 16; k += 5) {
    for (std::uint32_t m = 0; m < 16; m += 3) {
      EXPECT_EQ(hex(picture.at(16 + m, 16 + k)), hex(atlas_colour(16 + m, 32 + k))) << "patch cell (0, 0)";
      EXPECT_EQ(hex(picture.at(32 + m, 16 + k)), hex(atlas_colour(m, k))) << "empty patch cell (1, 0)";
      EXPECT_EQ(hex(picture.at(16 + m, 32 + k)), hex(atlas_colour(m, k))) << "empty patch cell (0, 1)";
      EXPECT_EQ(hex(picture.at(32 + m, 32 + k)), hex(atlas_colour(16 + m, 32 + k))) << "patch cell (1, 1)";
      EXPECT_EQ(hex(picture.at(m, k)), hex(atlas_colour(m, k))) << "base grid alone";
    }
  }
  expect_picture(dir / "maps/00123+000+001.bmp", paint_reference(layers, {0, 1}, atlas));
}

TEST(Tilejoin2, SecondAtlasTilesStartBelowTheFirstAtlasRows) {
  // 32 rows over 48: tile rows 0 and 1 lie in the first atlas, 2 to 4 in the second.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {Layer{0, 0, 1, 5, {1, 0, 1, 1, 1, 2, 1, 3, 1, 4}}};
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
  const Picture picture = testing_support::load_picture(dir / "maps/00123+000.bmp");
  ASSERT_EQ(picture.height, 80u);
  using testing_support::atlas_colour;
  // Pixel (x, y) of the first file is atlas_colour(x, y), of the second atlas_colour(x, 32 + y).
  EXPECT_EQ(hex(picture.at(0, 0)), hex(atlas_colour(16, 0))) << "first atlas, top row";
  EXPECT_EQ(hex(picture.at(15, 31)), hex(atlas_colour(31, 31))) << "first atlas, bottom row";
  EXPECT_EQ(hex(picture.at(0, 32)), hex(atlas_colour(16, 32 + 0))) << "second atlas, top row";
  EXPECT_EQ(hex(picture.at(5, 50)), hex(atlas_colour(21, 32 + 18)));
  EXPECT_EQ(hex(picture.at(15, 79)), hex(atlas_colour(31, 32 + 47))) << "second atlas, bottom row";
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
}

TEST(Tilejoin2, TwentyFourBitAtlasesTakeTheNextByteAsTheFourth) {
  // 32 pixels at 3 bytes: rows of 96 bytes without fill, so the last pixel of a row takes the
  // first byte of the next row and the atlas's very last pixel a zero byte.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {Layer{0, 0, 2, 2, {0, 0, 1, 0, E, E, 1, 4}}};
  const AtlasPair atlas = make_atlas_pair(32, 32, 48, 24);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
  const Picture picture = testing_support::load_picture(dir / "maps/00123+000.bmp");
  ASSERT_EQ(picture.width, 32u);
  using testing_support::atlas_colour;
  EXPECT_EQ(hex(picture.at(3, 2)), hex((atlas_colour(3, 2) & 0xFFFFFF) | (atlas_colour(4, 2) & 0xFF) << 24));
  EXPECT_EQ(hex(picture.at(31, 5)), hex((atlas_colour(31, 5) & 0xFFFFFF) | (atlas_colour(0, 6) & 0xFF) << 24));
  EXPECT_EQ(hex(picture.at(31, 31)), hex(atlas_colour(31, 79) & 0xFFFFFF)) << "last atlas pixel";
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
}

TEST(Tilejoin2, RandomMapsMatchThePixelRuleAtEveryDepth) {
  std::mt19937 rng(20240611);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (std::uint16_t bits : std::initializer_list<std::uint16_t>{32, 24, 16, 8}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, round " << round);
      // 4 tile columns, rows 0-1 in the first atlas, 2-4 in the second.
      const AtlasPair atlas = make_atlas_pair(64, 32, 48, bits);
      std::vector<Layer> layers;
      const std::uint32_t patches = below(6);
      for (std::uint32_t k = 0; k <= patches; ++k) {
        Layer layer;
        if (k != 0) {
          layer.x = static_cast<std::uint16_t>(below(9));
          layer.y = static_cast<std::uint16_t>(below(9));
        }
        layer.width = static_cast<std::uint16_t>(below(5) + (k == 0 ? 1 : 0));
        layer.height = static_cast<std::uint16_t>(below(5) + (k == 0 ? 1 : 0));
        for (std::uint32_t n = 0; n < std::uint32_t{layer.width} * layer.height; ++n) {
          const bool empty = below(5) == 0;
          layer.cells.push_back(empty ? E : static_cast<std::uint8_t>(below(4)));
          layer.cells.push_back(empty ? E : static_cast<std::uint8_t>(below(5)));
        }
        layers.push_back(layer);
      }
      std::set<std::uint32_t> group;
      for (std::uint32_t k = 0; k <= patches; ++k) {
        if (below(2) == 0) group.insert(k);
      }
      group.insert(patches);  // the last layer, so the group is always written

      const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
      put_inputs(dir, layers, atlas);
      expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
      for (std::uint32_t k = 0; k <= patches; ++k) {
        expect_picture(dir / picture_name({k}), paint_reference(layers, {k}, atlas));
      }
      std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
      for (std::uint32_t k : group) args.push_back(std::to_string(k));
      expect_clean_exit(dir.run(args));
      expect_picture(dir / picture_name(group), paint_reference(layers, group, atlas));
    }
  }
}

// Pictures taller than one band of rows (write_layer_groups paints and writes them in bands of
// about 256 KiB, here 40 rows): band edges fall inside cells, and pictures that paint little
// follow ones that painted everything.
TEST(Tilejoin2, PicturesOfManyBandsMatchThePixelRule) {
  std::mt19937 rng(20240612);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const AtlasPair atlas = make_atlas_pair(64, 32, 48);
  const auto random_layer = [&](std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    Layer layer{x, y, width, height, {}};
    for (std::uint32_t n = 0; n < std::uint32_t{width} * height; ++n) {
      const bool empty = below(4) == 0;
      layer.cells.push_back(empty ? E : static_cast<std::uint8_t>(below(4)));
      layer.cells.push_back(empty ? E : static_cast<std::uint8_t>(below(5)));
    }
    return layer;
  };
  // 1600 pixels wide: 6400 bytes per row. The base grid is 192 rows tall, a patch reaches below it.
  const std::vector<Layer> layers = {random_layer(0, 0, 100, 12), random_layer(30, 2, 5, 3),
                                     random_layer(60, 9, 40, 5), random_layer(0, 0, 100, 14)};
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
  for (std::uint32_t k = 0; k < layers.size(); ++k) expect_picture(dir / picture_name({k}), paint_reference(layers, {k}, atlas));
  for (const std::set<std::uint32_t>& group : {std::set<std::uint32_t>{0, 1, 2}, std::set<std::uint32_t>{1, 2, 3}}) {
    std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
    for (std::uint32_t k : group) args.push_back(std::to_string(k));
    expect_clean_exit(dir.run(args));
    expect_picture(dir / picture_name(group), paint_reference(layers, group, atlas));
  }
}

// ---- names and inputs ----

TEST(Tilejoin2, AutoNamesEitherAtlasAfterTheGridMapNumberInTheCurrentDirectory) {
  struct Case {
    std::string first_arg, second_arg, first_file, second_file;
  };
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  for (const Case& c : {Case{"auto", "auto", "00121.bmp", "00122.bmp"}, Case{"auto", "b.bmp", "00121.bmp", "b.bmp"},
                        Case{"a.bmp", "auto", "a.bmp", "00122.bmp"}}) {
    SCOPED_TRACE(c.first_arg + " " + c.second_arg);
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas, c.first_file, c.second_file);
    // Files of the derived names beside the grid map are no atlases: reading them would fail.
    dir.put("maps/00121.bmp", {1, 2, 3});
    dir.put("maps/00122.bmp", {1, 2, 3});
    expect_clean_exit(dir.run({c.first_arg, c.second_arg, map_path}));
    for (std::uint32_t k = 0; k < 4; ++k) expect_picture(dir / picture_name({k}), paint_reference(layers, {k}, atlas));
  }
}

TEST(Tilejoin2, AutoDerivesNumberMinusTwoAndMinusOne) {
  struct Case {
    std::string grid_map, first, second, picture;
  };
  const std::vector<Layer> layers = {Layer{0, 0, 1, 1, {0, 3}}};
  const AtlasPair atlas = make_atlas_pair(16, 32, 48);
  for (const Case& c : {Case{"maps/00123.dat", "00121.bmp", "00122.bmp", "maps/00123+000.bmp"},
                        Case{"00001.dat", "-0001.bmp", "00000.bmp", "00001+000.bmp"},
                        Case{"maps/123456.map", "123454.bmp", "123455.bmp", "maps/123456+000.bmp"},
                        Case{"maps/town.dat", "-0002.bmp", "-0001.bmp", "maps/town+000.bmp"}}) {
    SCOPED_TRACE(c.grid_map);
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    dir.put(c.grid_map, encode_grid_map(layers));
    const std::vector<std::string> args = {"auto", "auto", c.grid_map};
    expect_refusal(dir.run(args), "Could not open " + c.first + " (No such file or directory)\n");
    dir.put(c.first, atlas.first_file);
    expect_refusal(dir.run(args), "Could not open " + c.second + " (No such file or directory)\n");
    dir.put(c.second, atlas.second_file);
    EXPECT_FALSE(fs::exists(dir / c.picture)) << "written by a failed run";
    expect_clean_exit(dir.run(args));
    expect_picture(dir / c.picture, paint_reference(layers, {0}, atlas));
  }
}

TEST(Tilejoin2, OtherSpellingsOfAutoAreFileNames) {
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {Layer{0, 0, 1, 1, {0, 3}}};
  const AtlasPair atlas = make_atlas_pair(16, 32, 48);
  put_inputs(dir, layers, atlas, "00121.bmp", "00122.bmp");
  expect_refusal(dir.run({"AUTO", "auto", map_path}), "Could not open AUTO (No such file or directory)\n");
  expect_refusal(dir.run({"auto", "Auto", map_path}), "Could not open Auto (No such file or directory)\n");
  // One spelling per run, beside "auto" itself: on Windows, AUTO and Auto name the same file.
  dir.put("AUTO", atlas.first_file);
  expect_clean_exit(dir.run({"AUTO", "auto", map_path}));
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
  dir.put("Auto", atlas.second_file);
  expect_clean_exit(dir.run({"auto", "Auto", map_path}));
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
}

TEST(Tilejoin2, FewerThanThreeArgumentsPrintTheUsage) {
  const std::string program = testing_support::tilejoin2_exe();
  const std::string usage = "tilejoin2 v1.0 by korvath\n\nusage: " + program +
                            " auto auto <input> [-cleanup] [merge index1] [merge index2] ...\n\nusage: " + program +
                            " <input1.bmp> <input2.bmp> <input> [-cleanup] [merge index1] [merge index2] ...\n";
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  put_inputs(dir, four_layer_map(), make_atlas_pair(32, 32, 48));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.bmp"}, {"a.bmp", "b.bmp"}, {"-cleanup", "a.bmp"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_refusal(dir.run(args), usage);
    EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123.dat"}));
  }
}

TEST(Tilejoin2, OpensTheGridMapThenTheFirstAtlasThenTheSecond) {
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  const std::vector<std::string> args = {"a.bmp", "b.bmp", map_path, "-cleanup"};
  expect_refusal(dir.run(args), "Could not open maps/00123.dat (No such file or directory)\n");
  dir.put(map_path, encode_grid_map(four_layer_map()));
  expect_refusal(dir.run(args), "Could not open a.bmp (No such file or directory)\n");
  dir.put("a.bmp", atlas.first_file);
  expect_refusal(dir.run(args), "Could not open b.bmp (No such file or directory)\n");
  EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "maps/00123.dat"})) << "a failed run deletes nothing";
  dir.put("b.bmp", atlas.second_file);
  expect_clean_exit(dir.run(args));
}

// ---- clean-up ----

TEST(Tilejoin2, CleanupAsArgumentFourDeletesTheInputsAfterTheRunInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> atlas_files;  // first, second
    std::vector<std::set<std::uint32_t>> groups;
  };
  const std::vector<std::set<std::uint32_t>> each = {{0}, {1}, {2}, {3}};
  const std::vector<Case> cases = {
      {{"a.bmp", "b.bmp", map_path, "-cleanup"}, {"a.bmp", "b.bmp"}, each},
      {{"auto", "auto", map_path, "-cleanup"}, {"00121.bmp", "00122.bmp"}, each},
      {{"a.bmp", "b.bmp", map_path, "-cleanup", "3", "0"}, {"a.bmp", "b.bmp"}, {{0, 3}}},
      {{"a.bmp", "b.bmp", map_path, "-cleanup", "1", "1"}, {"a.bmp", "b.bmp"}, {{1}}},
  };
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  bool order_seen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas, c.atlas_files[0], c.atlas_files[1]);
    DeletionLog log(dir.path(), {"maps"});
    expect_clean_exit(dir.run(c.args));
    std::vector<std::string> pictures;
    for (const auto& group : c.groups) pictures.push_back(picture_name(group));
    EXPECT_EQ(dir.all_files(), sorted(pictures)) << "only the pictures are left";
    for (const auto& group : c.groups) expect_picture(dir / picture_name(group), paint_reference(layers, group, atlas));
    if (log.ok()) {
      EXPECT_EQ(log.deleted(), (std::vector<std::string>{c.atlas_files[0], c.atlas_files[1], map_path}));
    } else {
      order_seen = false;
    }
  }
  if (!order_seen) GTEST_SKIP() << "no directory change notifications here: the deletion order was not observed";
}

TEST(Tilejoin2, FailedDeletionsPassSilently) {
  // The same file as both atlases: its second deletion fails, the run still ends with 0.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const AtlasPair atlas = make_atlas_pair(32, 16, 16);
  dir.put("a.bmp", atlas.first_file);
  dir.put(map_path, encode_grid_map({Layer{0, 0, 1, 1, {1, 1}}}));
  expect_clean_exit(dir.run({"a.bmp", "a.bmp", map_path, "-cleanup"}));
  EXPECT_EQ(dir.all_files(), std::vector<std::string>{"maps/00123+000.bmp"});
  // Tile row 1 is the top of the second copy of a.bmp.
  const Picture picture = testing_support::load_picture(dir / "maps/00123+000.bmp");
  ASSERT_EQ(picture.width, 16u);
  EXPECT_EQ(hex(picture.at(0, 0)), hex(testing_support::atlas_colour(16, 0)));
}

TEST(Tilejoin2, CleanupAnywhereElseOrSpelledOtherwiseIsMergeIndexZero) {
  struct Case {
    std::vector<std::string> extra;
    std::set<std::uint32_t> painted;
  };
  const std::vector<Case> cases = {
      {{"0", "-cleanup"}, {0}},  {{"2", "-cleanup"}, {0, 2}}, {{"-Cleanup"}, {0}},
      {{"--cleanup"}, {0}},      {{"-cleanup2"}, {0}},        {{"-CLEANUP", "3"}, {0, 3}},
  };
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas);
    std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    expect_clean_exit(dir.run(args));
    EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123.dat", picture_name(c.painted)}));
    expect_picture(dir / picture_name(c.painted), paint_reference(layers, c.painted, atlas));
  }
}

TEST(Tilejoin2, CleanupAfterCleanupIsMergeIndexZeroInCleanupMode) {
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path, "-cleanup", "-cleanup"}));
  EXPECT_EQ(dir.all_files(), std::vector<std::string>{"maps/00123+000.bmp"});
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
}

TEST(Tilejoin2, CleanupKeepsTheInputsWhenAMergeIndexNamesNoLayer) {
  // Three layers. Each merge set holds an index past the last layer; without clean-up the same
  // run ends with 0 and prints nothing.
  struct Case {
    std::vector<std::string> indices;
    std::string named;
    std::set<std::uint32_t> painted;  // the picture written, if any
  };
  const std::vector<Case> cases = {
      {{"0", "99"}, "99", {}},          {{"99"}, "99", {}},
      {{"-1"}, "4294967295", {}},       {{"0", "1", "12"}, "12", {}},
      {{"0", "2", "12"}, "12", {0, 2}}, {{"2", "50", "7"}, "7", {2}},
  };
  const std::vector<Layer> layers = {
      Layer{0, 0, 2, 1, {0, 0, 1, 1}},
      Layer{1, 0, 1, 1, {0, 2}},
      Layer{0, 1, 2, 1, {1, 4, 0, 3}},
  };
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  for (const bool cleanup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (cleanup ? "-cleanup " : "") << ::testing::PrintToString(c.indices));
      const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
      put_inputs(dir, layers, atlas);
      std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
      if (cleanup) args.push_back("-cleanup");
      args.insert(args.end(), c.indices.begin(), c.indices.end());
      const RunResult result = dir.run(args);
      if (cleanup) {
        expect_refusal(result, "maps/00123.dat: Merge index " + c.named + " names no layer; input files kept\n");
      } else {
        expect_clean_exit(result);
      }
      std::vector<std::string> want = {"a.bmp", "b.bmp", "maps/00123.dat"};
      if (!c.painted.empty()) want.push_back(picture_name(c.painted));
      EXPECT_EQ(dir.all_files(), sorted(want));
      if (!c.painted.empty()) expect_picture(dir / picture_name(c.painted), paint_reference(layers, c.painted, atlas));
    }
  }
}

// ---- refusals ----

TEST(Tilejoin2, RefusedInputsWriteNothingAndDeleteNothing) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> grid_map;
    std::vector<std::uint8_t> first, second;  // second empty: no such file
    std::vector<std::string> indices;
    std::string message;
  };
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  const std::vector<std::uint8_t> good_map = encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}});
  std::vector<Case> cases;

  {
    std::vector<std::uint8_t> cut = encode_grid_map({Layer{0, 0, 2, 2, {0, 0, 0, 1, 1, 0, 1, 1}}});
    cut.resize(9);
    cases.push_back({"base cells cut", cut, atlas.first_file, atlas.second_file, {},
                     "maps/00123.dat: Invalid grid map (9 bytes cannot hold a base grid of 2 x 2 cells and the patch count)\n"});
  }
  {
    std::vector<std::uint8_t> cut =
        encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{0, 0, 1, 1, {0, 0}}, Layer{0, 0, 1, 1, {0, 0}}});
    cut.resize(10);  // 8 bytes + the first of two entries
    cases.push_back({"offset table cut", cut, atlas.first_file, atlas.second_file, {},
                     "maps/00123.dat: Invalid grid map (10 bytes cannot hold the offsets of 2 patches)\n"});
  }
  {
    // The patch record starts at byte 12.
    std::vector<std::uint8_t> cut = encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{4, 5, 2, 1, {0, 0, 1, 1}}});
    cut.pop_back();
    cases.push_back({"patch cells cut", cut, atlas.first_file, atlas.second_file, {},
                     "maps/00123.dat: Invalid grid map (cells of patch 0, 2 x 1 at offset 12, reach past the end of the file)\n"});
    cut.resize(15);
    cases.push_back({"patch header cut", cut, atlas.first_file, atlas.second_file, {},
                     "maps/00123.dat: Invalid grid map (patch 0 at offset 12 reaches past the end of the file)\n"});
  }
  {
    const AtlasPair wider = make_atlas_pair(48, 32, 48);
    cases.push_back({"widths differ", good_map, atlas.first_file, wider.second_file, {},
                     "a.bmp and b.bmp: Atlases differ in width or depth (32 pixels wide at 4 bytes per pixel, 48 pixels wide at 4 bytes per pixel)\n"});
    const AtlasPair shallow = make_atlas_pair(32, 32, 48, 24);
    cases.push_back({"depths differ", good_map, shallow.first_file, atlas.second_file, {},
                     "a.bmp and b.bmp: Atlases differ in width or depth (32 pixels wide at 3 bytes per pixel, 32 pixels wide at 4 bytes per pixel)\n"});
    const AtlasPair thin = make_atlas_pair(1, 16, 16, 8);
    cases.push_back({"one pixel wide at one byte per pixel", good_map, thin.first_file, atlas.second_file, {},
                     "a.bmp and b.bmp: Atlases differ in width or depth (1 pixel wide at 1 byte per pixel, 32 pixels wide at 4 bytes per pixel)\n"});
  }
  {
    // 40 pixels hold tile columns 0 and 1 only.
    const AtlasPair narrow = make_atlas_pair(40, 32, 48);
    cases.push_back({"tile column outside",
                     encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{1, 1, 2, 1, {1, 4, 2, 0}}}), narrow.first_file,
                     narrow.second_file, {},
                     "maps/00123.dat: Tile outside the atlas (layer 1, cell at column 1, row 0 names tile column 2, row 0; "
                     "a.bmp over b.bmp holds 40 x 80 pixels at 4 bytes per pixel)\n"});
    cases.push_back({"tile column 255", encode_grid_map({Layer{0, 0, 2, 1, {E, E, 0xFF, 0}}}), narrow.first_file,
                     narrow.second_file, {},
                     "maps/00123.dat: Tile outside the atlas (layer 0, cell at column 1, row 0 names tile column 255, row 0; "
                     "a.bmp over b.bmp holds 40 x 80 pixels at 4 bytes per pixel)\n"});
  }
  {
    // 32 + 40 rows hold tile rows 0 to 3; the 8 rows left are no whole tile.
    const AtlasPair short_atlas = make_atlas_pair(32, 32, 40);
    cases.push_back({"tile row outside", encode_grid_map({Layer{0, 0, 1, 2, {1, 3, 1, 4}}}), short_atlas.first_file,
                     short_atlas.second_file, {"0", "0"},
                     "maps/00123.dat: Tile outside the atlas (layer 0, cell at column 0, row 1 names tile column 1, row 4; "
                     "a.bmp over b.bmp holds 32 x 72 pixels at 4 bytes per pixel)\n"});
  }
  {
    // Below 8 bits the program takes no pixels from an atlas: it holds no tile.
    testing_support::BmpFile file;
    file.width = 32;
    file.height = 32;
    file.bit_count = 4;
    file.gap.assign(64, 0);                        // 16-entry colour table
    file.rows.assign(std::size_t{16} * 32, 0x12);  // 16 bytes a row
    const std::vector<std::uint8_t> four_bit = testing_support::encode_bmp(file);
    cases.push_back({"atlases below 8 bits", good_map, four_bit, four_bit, {},
                     "maps/00123.dat: Tile outside the atlas (layer 0, cell at column 0, row 0 names tile column 0, row 0; "
                     "a.bmp over b.bmp holds 32 x 64 pixels at 0 bytes per pixel)\n"});
  }
  cases.push_back({"extent across above 65535 cells",
                   encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{65535, 0, 1, 1, {0, 0}}}), atlas.first_file,
                   atlas.second_file, {},
                   "maps/00123.dat: Map too large (layer 1 reaches cell 65536, past the limit of 65535)\n"});
  cases.push_back(
      {"extent down above 65535 cells",
       encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{3, 65000, 1, 537, std::vector<std::uint8_t>(2 * 537, 0)}}),
       atlas.first_file, atlas.second_file, {},
       "maps/00123.dat: Map too large (layer 1 reaches cell 65537, past the limit of 65535)\n"});
  // 2048 x 2048 cells are 32768 x 32768 pixels, 2^32 bytes: refused before anything is allocated.
  cases.push_back(
      {"canvas of 4 GiB",
       encode_grid_map({Layer{0, 0, 1, 1, {0, 0}}, Layer{2047, 0, 1, 1, {0, 0}}, Layer{0, 2047, 1, 1, {0, 0}}}),
       atlas.first_file, atlas.second_file, {},
       "maps/00123.dat: Map too large (a canvas of 32768 x 32768 pixels needs 4 GiB or more)\n"});
  cases.push_back({"missing second atlas", good_map, atlas.first_file, {}, {},
                   "Could not open b.bmp (No such file or directory)\n"});

  for (const bool cleanup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (cleanup ? " with -cleanup" : ""));
      const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
      dir.put("a.bmp", c.first);
      if (!c.second.empty()) dir.put("b.bmp", c.second);
      dir.put(map_path, c.grid_map);
      const std::vector<std::string> inputs = dir.all_files();
      std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
      if (cleanup) args.push_back("-cleanup");
      args.insert(args.end(), c.indices.begin(), c.indices.end());
      expect_refusal(dir.run(args), c.message);
      EXPECT_EQ(dir.all_files(), inputs);
    }
  }
}

// Every file under the run directory with its bytes.
std::map<std::string, std::vector<std::uint8_t>> contents(const Workspace& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const std::string& name : dir.all_files()) files[name] = testing_support::read_file(dir / name);
  return files;
}

// A picture whose path names an input's file (or a hard link of it) would replace that input:
// the run is refused after the inputs are checked and before the first picture, whatever the
// name it was given by, and with -cleanup deletes nothing. The first such picture in writing
// order is named, with the first such input in reading order.
TEST(Tilejoin2, PicturesThatWouldReplaceAnInputAreRefusedBeforeAnyIsWritten) {
  struct Case {
    const char* what;
    std::string first, second;  // where the atlases are put, as named on the command line
    std::vector<std::pair<std::string, std::string>> hard_links;  // input, picture name
    std::vector<std::string> extra;
    std::string message;  // empty: nothing is refused
  };
  const std::string in_place = ": Picture would overwrite the input file ";
  const std::vector<Case> cases = {
      {"first atlas renamed to the first picture", "maps/00123+000.bmp", "b.bmp", {}, {"-cleanup"},
       "maps/00123+000.bmp" + in_place + "maps/00123+000.bmp\n"},
      {"second atlas under the third picture's name", "a.bmp", "maps/00123+002.bmp", {}, {},
       "maps/00123+002.bmp" + in_place + "maps/00123+002.bmp\n"},
      {"second atlas under the merged picture's name", "a.bmp", "maps/00123+000+003.bmp", {}, {"-cleanup", "3", "0"},
       "maps/00123+000+003.bmp" + in_place + "maps/00123+000+003.bmp\n"},
      {"grid map linked under the second picture's name", "a.bmp", "b.bmp", {{map_path, "maps/00123+001.bmp"}},
       {"-cleanup"}, "maps/00123+001.bmp" + in_place + "maps/00123.dat\n"},
      {"the first picture and the first input named", "a.bmp", "./a.bmp",
       {{map_path, "maps/00123+003.bmp"}, {"a.bmp", "maps/00123+002.bmp"}}, {},
       "maps/00123+002.bmp" + in_place + "a.bmp\n"},
      // Layer 9 does not exist and the last layer is not listed: no picture, nothing replaced.
      {"a merged picture that is not written", "a.bmp", "maps/00123+000.bmp", {}, {"0", "9"}, ""},
  };
  const std::vector<Layer> layers = four_layer_map();
  // 48 rows each: the same atlas twice holds the map's tiles too.
  const AtlasPair atlas = make_atlas_pair(32, 48, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas, c.first, c.second == "./a.bmp" ? "b.bmp" : c.second);
    for (const auto& [input, picture] : c.hard_links) fs::create_hard_link(dir / input, dir / picture);
    const auto before = contents(dir);
    std::vector<std::string> args = {c.first, c.second, map_path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = dir.run(args);
    if (c.message.empty()) {
      expect_clean_exit(result);
    } else {
      expect_refusal(result, c.message);
    }
    EXPECT_TRUE(contents(dir) == before) << "every file stays as it was; files now: "
                                         << ::testing::PrintToString(dir.all_files());
  }
}

#ifndef _WIN32
// A picture replaces the directory entry of its name, not what a symbolic link there points to:
// a link to an input under a picture's name is replaced and the input stays; an input reached
// through a link is its target, which a picture may not replace.
TEST(Tilejoin2, SymbolicLinksCountAsTheEntriesTheyAre) {
  const std::vector<Layer> layers = four_layer_map();
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  {
    SCOPED_TRACE("a link to the first atlas under the first picture's name");
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas);
    fs::create_symlink("../a.bmp", dir / "maps/00123+000.bmp");
    expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path}));
    EXPECT_FALSE(fs::is_symlink(dir / "maps/00123+000.bmp"));
    expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
    EXPECT_EQ(testing_support::read_file(dir / "a.bmp"), atlas.first_file);
  }
  {
    SCOPED_TRACE("the first atlas reached through a link, its file under the second picture's name");
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas, "maps/00123+001.bmp");
    fs::create_symlink("maps/00123+001.bmp", dir / "a.bmp");
    expect_refusal(dir.run({"a.bmp", "b.bmp", map_path, "-cleanup"}),
                   "maps/00123+001.bmp: Picture would overwrite the input file a.bmp\n");
    EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123+001.bmp", "maps/00123.dat"}));
    EXPECT_TRUE(fs::is_symlink(dir / "a.bmp"));
    EXPECT_EQ(testing_support::read_file(dir / "maps/00123+001.bmp"), atlas.first_file);
  }
  {
    SCOPED_TRACE("the second atlas a link under the third picture's name");
    const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
    put_inputs(dir, layers, atlas);
    fs::create_symlink("../b.bmp", dir / "maps/00123+002.bmp");
    expect_refusal(dir.run({"a.bmp", "maps/00123+002.bmp", map_path, "-cleanup"}),
                   "maps/00123+002.bmp: Picture would overwrite the input file maps/00123+002.bmp\n");
    EXPECT_TRUE(fs::is_symlink(dir / "maps/00123+002.bmp"));
    EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123+002.bmp", "maps/00123.dat"}));
  }
}
#endif

TEST(Tilejoin2, TilesOfLayersThatAreNotPaintedAreNotChecked) {
  // Layer 1 names tile (7, 7), far outside; a run that paints only layers 0 and 2 never reads it.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {Layer{0, 0, 1, 1, {0, 1}}, Layer{1, 0, 1, 1, {7, 7}},
                                     Layer{0, 1, 2, 1, {1, 0, 0, 4}}};
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  expect_clean_exit(dir.run({"a.bmp", "b.bmp", map_path, "0", "2"}));
  expect_picture(dir / "maps/00123+000+002.bmp", paint_reference(layers, {0, 2}, atlas));
  expect_refusal(dir.run({"a.bmp", "b.bmp", map_path}),
                 "maps/00123.dat: Tile outside the atlas (layer 1, cell at column 0, row 0 names tile column 7, row 7; "
                 "a.bmp over b.bmp holds 32 x 80 pixels at 4 bytes per pixel)\n");
}

TEST(Tilejoin2, WriteFailureInCleanupModeKeepsTheInputs) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail midway";
#else
  // A picture of 16 x 16 pixels needs 54 + 1024 bytes; files are capped at 600.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  put_inputs(dir, {Layer{0, 0, 1, 1, {1, 2}}, Layer{0, 0, 1, 1, {0, 0}}}, make_atlas_pair(32, 32, 48));
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{"-cleanup"}, {"-cleanup", "1"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    std::vector<std::string> args = {"a.bmp", "b.bmp", map_path};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string picture = extra.size() == 1 ? "maps/00123+000.bmp" : "maps/00123+001.bmp";
    expect_refusal(dir.run(args, 600), "Could not write " + picture + " (File too large)\n");
    EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123.dat"})) << "no picture and no temporary file";
  }
#endif
}

TEST(Tilejoin2, PictureThatCannotBeCreatedEndsTheRunKeepingEarlierPicturesAndTheInputs) {
  // A directory under the second picture's name: the first picture is written and stays.
  const Workspace dir(testing_support::tilejoin2_exe(), {"maps"});
  const std::vector<Layer> layers = {Layer{0, 0, 1, 1, {1, 2}}, Layer{0, 0, 1, 1, {0, 0}}, Layer{0, 0, 1, 1, {1, 1}}};
  const AtlasPair atlas = make_atlas_pair(32, 32, 48);
  put_inputs(dir, layers, atlas);
  fs::create_directory(dir / "maps/00123+001.bmp");
  expect_refusal(dir.run({"a.bmp", "b.bmp", map_path, "-cleanup"}),
                 "Could not open maps/00123+001.bmp (Is a directory)\n");
  EXPECT_EQ(dir.all_files(), sorted({"a.bmp", "b.bmp", "maps/00123.dat", "maps/00123+000.bmp"}));
  expect_picture(dir / "maps/00123+000.bmp", paint_reference(layers, {0}, atlas));
  EXPECT_TRUE(fs::is_empty(dir / "maps/00123+001.bmp"));
}

}  // namespace
