// End-to-end tests of tilebatch: the built program runs on data sets of maps generated here. The
// pictures are checked against what tilejoin and tilejoin2 write for the same maps (byte for byte
// for BMP, pixel for pixel through stb_image for PNG), the messages against the programs' own, and
// the report line by line as JSON.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::files_below;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::temporary_files;
using testing_support::tilebatch;
using testing_support::tiled_layer;
using testing_support::write_file;

// ---------------------------------------------------------------------------------------------
// Data sets: tilejoin maps (atlas NNNNN.bmp, layer table NNNNN+1) and tilejoin2 maps (grid map
// NNNNN.dat, atlases NNNNN-2.bmp and NNNNN-1.bmp), all painting tiles of reference atlases.

// A tilejoin map numbered n in `dir`: a 4 x 2-tile atlas and three layers (the last one apart,
// so that some canvas stays uncovered).
void add_tilejoin_map(const fs::path& dir, long n, std::uint16_t bit_count = 32, std::uint32_t size = 3) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(4 * 32, 2 * 32, bit_count));
  const auto s = static_cast<std::uint16_t>(size);
  write_file(dir / numbered(n + 1, ""),
             testing_support::encode_layer_table({tiled_layer(0, 0, s, s, 4, 2, static_cast<std::uint32_t>(n)),
                                                  tiled_layer(1, 1, s, 2, 4, 2, 3, 2),
                                                  tiled_layer(s, s, 2, 2, 4, 2, 1, 0)}));
}

// A tilejoin2 map numbered n (grid map "NNNNN<extension>") in `dir`: two 3 x 2-tile atlases, a
// base grid and `patches` patches, the last reaching past the base.
void add_tilejoin2_map(const fs::path& dir, long n, const std::string& extension = ".dat", std::uint16_t bit_count = 32,
                       std::uint32_t patches = 2, std::uint16_t base = 4) {
  fs::create_directories(dir);
  write_file(dir / numbered(n - 2, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, bit_count));
  write_file(dir / numbered(n - 1, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, bit_count));
  std::vector<reference::MapLayer> layers{tiled_layer(0, 0, base, base, 3, 4, static_cast<std::uint32_t>(n))};
  for (std::uint32_t p = 0; p < patches; ++p) {
    layers.push_back(tiled_layer(static_cast<std::uint16_t>(p + 1), 1, 2, static_cast<std::uint16_t>(p + 2), 3, 4, p, 3));
  }
  write_file(dir / numbered(n, extension), testing_support::encode_grid_map(layers));
}

std::vector<json> report_lines(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the report ends inside a line";
  return testing_support::json_lines(text);
}

// ---------------------------------------------------------------------------------------------
// Command line.

TEST(TilebatchCommandLine, HelpAndVersionExitZero) {
  TempDir dir;
  const RunResult version = tilebatch({"--version"}, dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tilebatch 1.0.0\n");
  const RunResult help = tilebatch({"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "tilejoin2")) << help.out;
  const RunResult command_help = tilebatch({"tilejoin2", "-h"}, dir.path());
  EXPECT_EQ(command_help.exit_code, 0);
  EXPECT_TRUE(contains(command_help.out, "--merge")) << command_help.out;
  EXPECT_TRUE(contains(command_help.out, "--shard")) << command_help.out;
}

TEST(TilebatchCommandLine, EveryUsageErrorExitsTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"tilejoin"},
      {"tilejoin3", "."},
      {"tilejoin", "--bogus", "."},
      {"tilejoin", "-m", "1,x", "."},
      {"tilejoin", "-m", "1,,2", "."},
      {"tilejoin", "-m", "-1", "."},
      {"tilejoin", "-f", "gif", "."},
      {"tilejoin", "-j", "0", "."},
      {"tilejoin", "-j", "257", "."},
      {"tilejoin2", "--shard", "0/3", "."},
      {"tilejoin2", "--shard", "4/3", "."},
      {"tilejoin2", "--shard", "1-3", "."},
  };
  for (const std::vector<std::string>& args : cases) {
    const RunResult result = tilebatch(args, dir.path());
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    EXPECT_EQ(result.exit_code, 2) << "tilebatch" << shown << "\n" << result.err;
    EXPECT_FALSE(result.err.empty()) << "tilebatch" << shown;
  }
  EXPECT_TRUE(files_below(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Discovery: which files of a directory are jobs, as the dry run lists them.

struct DiscoveryCase {
  const char* what;
  std::vector<std::string> program_and_options;
  std::vector<std::string> files;     // created empty, folders as needed
  std::vector<std::string> arguments;
  std::vector<std::string> expected;  // dry-run lines, fields separated by tabs
};

TEST(TilebatchDiscovery, DirectoryLayouts) {
  const std::vector<DiscoveryCase> cases = {
      {"an atlas with its layer table", {"tilejoin"}, {"d/00041.bmp", "d/00042"}, {"d"}, {"d/00041.bmp\td/00042"}},
      {"an atlas without its layer table", {"tilejoin"}, {"d/00041.bmp", "d/00043"}, {"d"}, {}},
      {"names that are not digits and .bmp",
       {"tilejoin"},
       {"d/a1.bmp", "d/00002", "d/00001.BMP", "d/00001+000.bmp", "d/00001.bmp.bak", "d/1.bmp", "d/2"},
       {"d"},
       {"d/1.bmp\td/00002"}},
      {"a folder below is skipped without -r", {"tilejoin"}, {"d/s/00001.bmp", "d/s/00002"}, {"d"}, {}},
      {"a folder below with -r", {"tilejoin", "-r"}, {"d/s/00001.bmp", "d/s/00002"}, {"d"}, {"d/s/00001.bmp\td/s/00002"}},
      {"a file argument is a job as it is", {"tilejoin"}, {"x/atlas.bmp"}, {"x/atlas.bmp"}, {"x/atlas.bmp\tx/00001"}},
      {"a grid map with one extension or none",
       {"tilejoin2"},
       {"d/00001.bmp", "d/00002.bmp", "d/00003.dat", "d/00004.bmp", "d/00005.bmp", "d/00006", "d/00002.bmp.x"},
       {"d"},
       {"d/00003.dat\td/00001.bmp\td/00002.bmp", "d/00006\td/00004.bmp\td/00005.bmp"}},
      {"pictures, two extensions and missing atlases are no grid maps",
       {"tilejoin2"},
       {"d/00001.bmp", "d/00002.bmp", "d/00003.png", "d/00003.bmp", "d/00003+000.png", "d/00003.tar.gz", "d/00004.PNG",
        "d/00009.dat"},
       {"d"},
       {}},
      {"sorted bytewise across arguments, each once",
       {"tilejoin2"},
       {"b/00001.bmp", "b/00002.bmp", "b/00003.m", "a/00008.bmp", "a/00009.bmp", "a/00010.m"},
       {"b", "a", "b/00003.m"},
       {"a/00010.m\ta/00008.bmp\ta/00009.bmp", "b/00003.m\tb/00001.bmp\tb/00002.bmp"}},
  };
  for (const DiscoveryCase& c : cases) {
    TempDir dir;
    for (const std::string& file : c.files) {
      fs::create_directories((dir / file).parent_path());
      write_file(dir / file, {});
    }
    std::vector<std::string> args = c.program_and_options;
    args.push_back("-n");
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = tilebatch(args, dir.path());
    // No job at all is a failure of its own.
    EXPECT_EQ(result.exit_code, c.expected.empty() ? 1 : 0) << c.what << "\n" << result.err;
    EXPECT_EQ(lines_of(result.out), c.expected) << c.what;
    EXPECT_EQ(files_below(dir.path()).size(), c.files.size()) << c.what << ": a dry run wrote something";
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures and messages equal the programs'.

// Runs the program on one map in its own directory (its "auto" names resolve there) and returns
// its pictures by name.
std::map<std::string, std::vector<std::uint8_t>> program_pictures(bool grid, const fs::path& map_dir, long n,
                                                                  const std::string& extension,
                                                                  const std::vector<std::string>& merge) {
  TempDir copy;
  for (const fs::directory_entry& entry : fs::directory_iterator(map_dir)) {
    // The inputs only: pictures have a '+' in their names.
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !contains(name, "+")) fs::copy_file(entry.path(), copy / name);
  }
  std::vector<std::string> args;
  if (grid) {
    args = {"auto", "auto", numbered(n, extension)};
  } else {
    args = {numbered(n, ".bmp"), "auto"};
  }
  args.insert(args.end(), merge.begin(), merge.end());
  const std::vector<std::string> before = testing_support::list_files(copy.path());
  const RunResult result = testing_support::run_program(
      grid ? testing_support::tilejoin2_exe() : testing_support::tilejoin_exe(), args, copy.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::vector<std::uint8_t>> pictures;
  for (const std::string& name : testing_support::list_files(copy.path())) {
    if (std::find(before.begin(), before.end(), name) == before.end()) pictures[name] = read_file(copy / name);
  }
  return pictures;
}

TEST(TilebatchPictures, BmpPicturesAreTheProgramsWithAndWithoutMergeLists) {
  struct MergeCase {
    std::vector<std::string> option;  // tilebatch's
    std::vector<std::string> indices;  // the programs'
  };
  const std::vector<MergeCase> merges = {{{}, {}}, {{"-m", "0,2"}, {"0", "2"}}, {{"--merge", "2,0,2"}, {"2", "0"}},
                                         {{"-m", "1"}, {"1"}}};
  for (const MergeCase& merge : merges) {
    TempDir dir;
    add_tilejoin_map(dir / "a", 1);
    add_tilejoin_map(dir / "a", 7, 24);
    add_tilejoin2_map(dir / "b", 3);
    add_tilejoin2_map(dir / "b", 13, ".grid", 16);
    for (const bool grid : {false, true}) {
      std::vector<std::string> args{grid ? "tilejoin2" : "tilejoin", "-j", "3"};
      args.insert(args.end(), merge.option.begin(), merge.option.end());
      args.push_back(grid ? "b" : "a");
      const std::vector<std::string> before = files_below(dir.path());
      const RunResult result = tilebatch(args, dir.path());
      EXPECT_EQ(result.exit_code, 0) << result.err;
      const fs::path map_dir = dir / (grid ? "b" : "a");
      std::map<std::string, std::vector<std::uint8_t>> expected;
      for (const auto& [n, extension] : grid ? std::vector<std::pair<long, std::string>>{{3, ".dat"}, {13, ".grid"}}
                                             : std::vector<std::pair<long, std::string>>{{1, ".bmp"}, {7, ".bmp"}}) {
        std::map<std::string, std::vector<std::uint8_t>> one = program_pictures(grid, map_dir, n, extension, merge.indices);
        EXPECT_FALSE(one.empty());
        expected.insert(one.begin(), one.end());
      }
      std::map<std::string, std::vector<std::uint8_t>> written;
      for (const std::string& name : files_below(dir.path())) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
          written[fs::path(name).filename().string()] = read_file(dir / name);
        }
      }
      EXPECT_EQ(written.size(), expected.size());
      for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(written.count(name) == 1 && written[name] == bytes) << name << " differs from the program's";
      }
    }
  }
}

TEST(TilebatchFailures, ABrokenMapFailsAloneWithTheProgramsMessage) {
  TempDir dir;
  add_tilejoin2_map(dir / "d", 3);
  add_tilejoin2_map(dir / "d", 6);
  add_tilejoin2_map(dir / "d", 9);
  // Map 6's grid map is cut short; map 9's atlases differ in width.
  std::vector<std::uint8_t> cut = read_file(dir / "d/00006.dat");
  cut.resize(cut.size() / 2);
  write_file(dir / "d/00006.dat", cut);
  write_file(dir / "d/00008.bmp", testing_support::make_atlas(2 * 16, 2 * 16));
  TempDir program_dir;
  const RunResult program6 = testing_support::run_program(
      testing_support::tilejoin2_exe(), {(dir / "d/00004.bmp").string(), (dir / "d/00005.bmp").string(), "d/00006.dat"},
      dir.path());
  const RunResult program9 = testing_support::run_program(
      testing_support::tilejoin2_exe(), {(dir / "d/00007.bmp").string(), (dir / "d/00008.bmp").string(), "d/00009.dat"},
      dir.path());
  ASSERT_EQ(program6.exit_code, 255);
  ASSERT_EQ(program9.exit_code, 255);
  // The programs named the atlases by absolute path; tilebatch by the map's directory.
  auto relative = [&](std::string message) {
    const std::string prefix = (dir.path() / "").string();
    for (std::size_t at; (at = message.find(prefix)) != std::string::npos;) message.erase(at, prefix.size());
    return message;
  };
  const std::string message6 = relative(program6.err);
  const std::string message9 = relative(program9.err);
  for (const char* name : {"d/00006+000.bmp", "d/00009+000.bmp"}) fs::remove(dir / name);

  const RunResult result = tilebatch({"tilejoin2", "-j", "2", "--report", "r.json", "d"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  // Each message as the map fails, and again after the summary line; map 9's, which begins with
  // its atlases, after the map's path.
  const std::vector<std::string> lines = lines_of(result.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), message6.substr(0, message6.size() - 1)), 2) << result.err;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "d/00009.dat: " + message9.substr(0, message9.size() - 1)), 2)
      << result.err;
  EXPECT_TRUE(contains(result.err, "tilebatch: 1 map converted, 0 up to date, 2 failed;")) << result.err;
  EXPECT_TRUE(fs::exists(dir / "d/00003+002.bmp"));
  EXPECT_FALSE(fs::exists(dir / "d/00006+000.bmp"));
  EXPECT_FALSE(fs::exists(dir / "d/00009+000.bmp"));
  const std::vector<json> report = report_lines(dir / "r.json");
  ASSERT_EQ(report.size(), 3u);
  for (const json& line : report) {
    if (line["map"] == "d/00003.dat") {
      EXPECT_EQ(line["status"], "converted");
      EXPECT_TRUE(line["message"].is_null());
    } else {
      EXPECT_EQ(line["status"], "failed");
      const std::string expected = line["map"] == "d/00006.dat" ? message6 : message9;
      EXPECT_EQ(line["message"], expected.substr(0, expected.size() - 1));
      EXPECT_TRUE(line["pictures"].empty());
    }
  }
}

TEST(TilebatchFailures, AMergeIndexThatNamesNoLayerFailsItsMapBeforePainting) {
  TempDir dir;
  // Apart, since a layer table beside its atlas fits the grid maps' naming rule too.
  add_tilejoin_map(dir / "t", 1);                    // three layers
  add_tilejoin2_map(dir / "d", 5, ".dat", 32, 4);     // five layers
  for (const bool grid : {false, true}) {
    const RunResult result = tilebatch({grid ? "tilejoin2" : "tilejoin", "-m", "0,4", grid ? "d" : "t"}, dir.path());
    const std::string message = grid ? "" : "t/00002: Merge index 4 names no layer";
    if (grid) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(fs::exists(dir / "d/00005+000+004.bmp"));
    } else {
      EXPECT_EQ(result.exit_code, 1);
      const std::vector<std::string> lines = lines_of(result.err);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), message), 2) << result.err;
      EXPECT_FALSE(fs::exists(dir / "t/00001+000.bmp"));
      EXPECT_FALSE(fs::exists(dir / "t/00001+000+004.bmp"));
    }
  }
  // The same index on the map with fewer layers, beside one that has them: only it fails.
  const RunResult both = tilebatch({"tilejoin2", "-m", "9", "--report", "r.json", "d"}, dir.path());
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_TRUE(contains(both.err, "d/00005.dat: Merge index 9 names no layer\n")) << both.err;
}

// ---------------------------------------------------------------------------------------------
// Up to date, output folders, shards.

void set_time(const fs::path& path, fs::file_time_type time) { fs::last_write_time(path, time); }

TEST(TilebatchUpToDate, SkipsMapsWhosePicturesAreNotOlderThanTheirInputs) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 1);
  add_tilejoin_map(dir / "d", 3);
  add_tilejoin2_map(dir / "e", 7);
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (const std::string& input : files_below(dir.path())) set_time(dir / input, old_time);

  auto statuses = [&](const std::vector<std::string>& args) {
    const RunResult result = tilebatch(args, dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> by_map;
    for (const json& line : report_lines(dir / "r.json")) by_map[line["map"]] = line["status"];
    return by_map;
  };
  using Statuses = std::map<std::string, std::string>;
  EXPECT_EQ(statuses({"tilejoin", "--report", "r.json", "d"}),
            (Statuses{{"d/00001.bmp", "converted"}, {"d/00003.bmp", "converted"}}));
  // The pictures are as old as the inputs: still up to date.
  for (const std::string& name : files_below(dir / "d")) set_time(dir / "d" / name, old_time);
  EXPECT_EQ(statuses({"tilejoin", "--report", "r.json", "d"}),
            (Statuses{{"d/00001.bmp", "up to date"}, {"d/00003.bmp", "up to date"}}));
  // An input newer than a picture: its map again, the other not.
  set_time(dir / "d/00004", old_time + std::chrono::hours(1));
  EXPECT_EQ(statuses({"tilejoin", "--report", "r.json", "d"}),
            (Statuses{{"d/00001.bmp", "up to date"}, {"d/00003.bmp", "converted"}}));
  // A missing picture, a merged picture never written, another format: converted.
  fs::remove(dir / "d/00001+002.bmp");
  EXPECT_EQ(statuses({"tilejoin", "--report", "r.json", "d"}),
            (Statuses{{"d/00001.bmp", "converted"}, {"d/00003.bmp", "up to date"}}));
  EXPECT_EQ(statuses({"tilejoin", "-m", "0,1", "--report", "r.json", "d/00001.bmp"}),
            (Statuses{{"d/00001.bmp", "converted"}}));
  EXPECT_EQ(statuses({"tilejoin", "-m", "0,1", "--report", "r.json", "d/00001.bmp"}),
            (Statuses{{"d/00001.bmp", "up to date"}}));
  // --force redoes them all; a dry run lists only what would run.
  EXPECT_EQ(statuses({"tilejoin", "--force", "--report", "r.json", "d"}),
            (Statuses{{"d/00001.bmp", "converted"}, {"d/00003.bmp", "converted"}}));
  EXPECT_EQ(tilebatch({"tilejoin", "-n", "d"}, dir.path()).out, "");
  // A tilejoin2 map: either atlas newer.
  EXPECT_EQ(statuses({"tilejoin2", "--report", "r.json", "e"}), (Statuses{{"e/00007.dat", "converted"}}));
  for (const char* name : {"00007+000.bmp", "00007+001.bmp", "00007+002.bmp"}) set_time(dir / "e" / name, old_time);
  EXPECT_EQ(statuses({"tilejoin2", "--report", "r.json", "e"}), (Statuses{{"e/00007.dat", "up to date"}}));
  set_time(dir / "e/00005.bmp", old_time + std::chrono::minutes(1));
  EXPECT_EQ(tilebatch({"tilejoin2", "-n", "e"}, dir.path()).out, "e/00007.dat\te/00005.bmp\te/00006.bmp\n");
}

// A folder of many maps has its file queries made on several threads: what the run tells of its
// maps (passed over, refused, converted, up to date) is what one thread tells.
TEST(TilebatchUpToDate, AFolderOfManyMapsIsToldAsOnOneThread) {
  using Statuses = std::map<std::string, std::string>;
  const auto run_all = [](const std::string& jobs) {
    TempDir dir;
    // 8-bit atlases keep the 700 maps small.
    for (long n = 1; n < 1400; n += 2) add_tilejoin_map(dir / "d", n, 8, 1);
    fs::remove(dir / "d/00102");  // 00101.bmp has no partner
    // A picture of 00201.bmp there already, as another job's input (a hard link of it).
    fs::create_hard_link(dir / "d/00404", dir / "d/00201+000.bmp");
    std::vector<Statuses> told;
    const auto run = [&] {
      const RunResult result = tilebatch({"tilejoin", "-j", jobs, "--report", "r.json", "d"}, dir.path());
      EXPECT_EQ(result.exit_code, 1) << result.err;
      Statuses by_map;
      for (const json& line : report_lines(dir / "r.json")) {
        by_map[line["map"]] = std::string(line["status"]) + (line["message"].is_null() ? "" : ": " + std::string(line["message"]));
      }
      told.push_back(by_map);
    };
    run();
    run();  // now up to date, but the refused map
    fs::remove(dir / "d/00501+001.bmp");
    run();  // and 00501.bmp again
    return told;
  };
  const std::vector<Statuses> many = run_all("4");
  ASSERT_EQ(many.size(), 3U);
  EXPECT_EQ(many, run_all("1"));
  const std::string refused = "failed: d/00201+000.bmp: Picture would overwrite the input file d/00404";
  for (const Statuses& statuses : many) {
    EXPECT_EQ(statuses.size(), 700U);
    EXPECT_EQ(statuses.at("d/00101.bmp"), "passed over: no partner files");
    EXPECT_EQ(statuses.at("d/00201.bmp"), refused);
  }
  const auto count = [](const Statuses& statuses, const std::string& status) {
    return std::count_if(statuses.begin(), statuses.end(), [&](const auto& entry) { return entry.second == status; });
  };
  EXPECT_EQ(count(many[0], "converted"), 698);
  EXPECT_EQ(count(many[1], "up to date"), 698);
  EXPECT_EQ(count(many[2], "up to date"), 697);
  EXPECT_EQ(many[2].at("d/00501.bmp"), "converted");
}

TEST(TilebatchOutput, OutputFolderKeepsPathsBelowEachArgument) {
  TempDir dir;
  add_tilejoin_map(dir / "in/x", 1);
  add_tilejoin_map(dir / "in/x/deep", 3);
  add_tilejoin_map(dir / "other", 5);
  const std::vector<std::string> inputs = files_below(dir.path());
  const RunResult result = tilebatch({"tilejoin", "-r", "-m", "0,1", "-o", "out/pictures", "in", "other/00005.bmp"},
                                     dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(files_below(dir / "out"), (std::vector<std::string>{"pictures/00005+000+001.bmp",
                                                                "pictures/x/00001+000+001.bmp",
                                                                "pictures/x/deep/00003+000+001.bmp"}));
  EXPECT_EQ(read_file(dir / "out/pictures/x/00001+000+001.bmp"),
            program_pictures(false, dir / "in/x", 1, ".bmp", {"0", "1"})["00001+000+001.bmp"]);
  // Nothing beside the maps.
  EXPECT_EQ(files_below(dir / "in").size() + files_below(dir / "other").size(), inputs.size());
  // The pictures under the folder are the ones the up-to-date check looks at.
  const RunResult again = tilebatch(
      {"tilejoin", "-r", "-m", "0,1", "-o", "out/pictures", "--report", "r.json", "in", "other/00005.bmp"}, dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  const std::vector<json> report = report_lines(dir / "r.json");
  EXPECT_EQ(report.size(), 3u);
  for (const json& line : report) EXPECT_EQ(line["status"], "up to date") << line.dump();
}

TEST(TilebatchOutput, TwoJobsThatWouldWriteOnePictureAreRefusedFirst) {
  TempDir dir;
  add_tilejoin_map(dir / "a", 1);
  add_tilejoin_map(dir / "b", 1);
  add_tilejoin2_map(dir / "c", 3, ".dat");
  add_tilejoin2_map(dir / "c", 3, ".grid");
  const std::size_t inputs = files_below(dir.path()).size();
  const std::vector<std::vector<std::string>> cases = {{"tilejoin", "-o", "out", "a", "b"},
                                                       {"tilejoin2", "c"}};
  for (const std::vector<std::string>& args : cases) {
    const RunResult result = tilebatch(args, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(contains(result.err, "would write the same pictures")) << result.err;
    EXPECT_EQ(files_below(dir.path()).size(), inputs);
  }
  EXPECT_EQ(tilebatch({"tilejoin", "-o", "out", "a"}, dir.path()).exit_code, 0);
}

// A job's share is FNV-1a (64 bits) of its share key, mod N, plus 1. The shares below were
// computed from the published hash, apart from this code.
TEST(TilebatchShards, EachJobsShareIsTheHashOfItsKey) {
  TempDir dir;
  const std::map<long, std::vector<std::uint32_t>> shares_of = {  // map number: its share of 3, 7, 9
      {40, {1, 6, 1}}, {4, {2, 5, 5}}, {13, {3, 6, 3}}, {100, {2, 7, 8}}, {7, {2, 5, 8}}, {22, {3, 4, 6}}, {31, {1, 6, 4}}};
  const std::vector<std::uint32_t> counts = {3, 7, 9};
  fs::create_directory(dir / "d");
  for (const auto& [n, shares] : shares_of) {
    for (const std::string& name : {numbered(n, ".bmp"), numbered(n + 1, "")}) write_file(dir / "d" / name, {});
  }
  // Given as the folder, by its relative or its absolute path, and as files: the key is the path
  // below the folder, or the file's path as written.
  const std::string absolute = (dir / "d").string();
  for (const bool as_files : {false, true}) {
    for (const std::string& folder : {std::string("d"), absolute}) {
      if (as_files && folder != "d") continue;
      for (std::size_t c = 0; c < counts.size(); ++c) {
        std::vector<std::string> seen;
        for (std::uint32_t k = 1; k <= counts[c]; ++k) {
          std::vector<std::string> args = {"tilejoin", "-n", "--shard", std::to_string(k) + "/" + std::to_string(counts[c])};
          for (const auto& [n, shares] : shares_of) {
            if (as_files) args.push_back(numbered(n, ".bmp"));
          }
          if (!as_files) args.push_back(folder);
          const RunResult result = tilebatch(args, as_files ? dir / "d" : dir.path());
          EXPECT_EQ(result.exit_code, 0) << result.err;
          std::vector<std::string> share;
          for (const std::string& line : lines_of(result.out)) {
            share.push_back(fs::path(line.substr(0, line.find('\t'))).filename().string());
          }
          std::vector<std::string> expected;
          for (const auto& [n, shares] : shares_of) {
            if (shares[c] == k) expected.push_back(numbered(n, ".bmp"));
          }
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(share, expected) << "share " << k << "/" << counts[c] << " of " << folder << (as_files ? " as files" : "");
          seen.insert(seen.end(), share.begin(), share.end());
        }
        EXPECT_EQ(seen.size(), shares_of.size()) << counts[c] << " shares";
      }
    }
  }
}

// A map added or removed moves no other job to another share, and the key of a map below a
// folder is its path below it, with "/" between the folders.
TEST(TilebatchShards, AMapAddedOrRemovedMovesNoOtherJob) {
  TempDir dir;
  const auto shares = [&](const std::string& n_shares) {
    std::map<std::string, int> share_of;
    for (int k = 1; k <= std::stoi(n_shares); ++k) {
      const RunResult result =
          tilebatch({"tilejoin", "-n", "-r", "--shard", std::to_string(k) + "/" + n_shares, "d"}, dir.path());
      EXPECT_EQ(result.exit_code, 0) << result.err;
      for (const std::string& line : lines_of(result.out)) {
        EXPECT_TRUE(share_of.emplace(line.substr(0, line.find('\t')), k).second) << line << " in two shares";
      }
    }
    return share_of;
  };
  for (long n = 10; n < 60; n += 2) add_tilejoin_map(dir / "d" / "sub", n);
  const std::map<std::string, int> before = shares("4");
  EXPECT_EQ(before.size(), 25u);
  add_tilejoin_map(dir / "d" / "sub", 3);
  fs::remove(dir / "d" / "sub" / numbered(30, ".bmp"));
  std::map<std::string, int> after = shares("4");
  EXPECT_EQ(after.size(), 25u);
  // "sub/00003.bmp": FNV-1a 0x474432ac4355b1e6, share 3 of 4.
  EXPECT_EQ(after["d/sub/00003.bmp"], 3);
  after.erase("d/sub/00003.bmp");
  std::map<std::string, int> kept = before;
  kept.erase("d/sub/00030.bmp");
  EXPECT_EQ(after, kept);
}

// ---------------------------------------------------------------------------------------------
// PNG.

// Runs tilebatch with --format png on an empty folder: false (and the reason) where this build
// cannot write PNG, which must then say so in one line.
bool png_available(std::string& reason) {
  TempDir dir;
  const RunResult result = tilebatch({"tilejoin", "-f", "png", "."}, dir.path());
  // A build that writes PNG goes on to find no job.
  if (result.exit_code != 2) return true;
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  reason = result.err;
  return false;
}

// Atlas pixels whose fourth byte is 0 everywhere.
std::uint32_t opaque_colour(std::uint32_t x, std::uint32_t y) { return reference::atlas_colour(x, y) & 0x00FFFFFFu; }

TEST(TilebatchPng, PixelsEqualTheBmpPictures) {
  std::string reason;
  if (!png_available(reason)) GTEST_SKIP() << "this build writes no PNG: " << reason;
  struct AtlasCase {
    const char* what;
    std::vector<std::uint8_t> atlas;
    bool alpha;
  };
  // A 108-byte header whose masks (the alpha mask among them) say 8 bits each, over pixels whose
  // fourth bytes are all 0.
  reference::BmpFile masked_file = reference::atlas_file(4 * 32, 2 * 32, 32, false, opaque_colour);
  masked_file.info_size = 108;
  masked_file.compression = 3;
  std::vector<std::uint8_t> masked = reference::encode_bmp(masked_file);
  std::vector<std::uint8_t> masks;
  for (const std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) reference::put_u32(masks, mask);
  std::copy(masks.begin(), masks.end(), masked.begin() + 54);
  const std::vector<AtlasCase> cases = {
      {"32-bit with alpha bytes", testing_support::make_atlas(4 * 32, 2 * 32, 32), true},
      {"32-bit, fourth bytes all zero", testing_support::make_atlas(4 * 32, 2 * 32, 32, false, opaque_colour), false},
      {"32-bit with an alpha mask", masked, true},
      {"24-bit", testing_support::make_atlas(4 * 32, 2 * 32, 24), false},
      {"16-bit", testing_support::make_atlas(4 * 32, 2 * 32, 16), false},
  };
  for (const AtlasCase& c : cases) {
    TempDir dir;
    add_tilejoin_map(dir / "d", 1);
    write_file(dir / "d/00001.bmp", c.atlas);
    ASSERT_EQ(tilebatch({"tilejoin", "d"}, dir.path()).exit_code, 0) << c.what;
    const RunResult result = tilebatch({"tilejoin", "-f", "png", "--report", "r.json", "d"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << c.what << "\n" << result.err;
    const std::vector<json> report = report_lines(dir / "r.json");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["pictures"], json({"d/00001+000.png", "d/00001+001.png", "d/00001+002.png"})) << c.what;
    for (const std::string layer : {"000", "001", "002"}) {
      const testing_support::Picture bmp = testing_support::load_picture(dir / ("d/00001+" + layer + ".bmp"));
      const testing_support::StbPicture decoded = testing_support::decode_with_stb(read_file(dir / ("d/00001+" + layer + ".png")));
      const testing_support::Picture& png = decoded.picture;
      EXPECT_EQ(decoded.channels, c.alpha ? 4 : 3) << c.what;
      ASSERT_EQ(png.width, bmp.width) << c.what;
      ASSERT_EQ(png.height, bmp.height) << c.what;
      std::size_t differ = 0;
      bool transparent = false;
      for (std::size_t i = 0; i < bmp.pixels.size(); ++i) {
        const std::uint32_t expected = c.alpha ? bmp.pixels[i] : (bmp.pixels[i] | 0xFF000000u);
        if (png.pixels[i] != expected) ++differ;
        if (c.alpha && bmp.pixels[i] == 0 && png.pixels[i] == 0) transparent = true;
      }
      EXPECT_EQ(differ, 0u) << c.what << ", layer " << layer;
      // Every layer leaves canvas uncovered, which is transparent where the atlas carries alpha.
      if (c.alpha) {
        EXPECT_TRUE(transparent) << c.what << ", layer " << layer;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The report.

TEST(TilebatchReport, OneObjectPerMapWithItsFields) {
  TempDir dir;
  add_tilejoin2_map(dir / "d", 3);
  write_file(dir / "r.json", std::vector<std::uint8_t>(1000, 'x'));  // truncated at the start
  const RunResult result = tilebatch({"tilejoin2", "--report", "r.json", "-m", "0,2", "d"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> report = report_lines(dir / "r.json");
  ASSERT_EQ(report.size(), 1u);
  const json& line = report[0];
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bytes", "inputs", "job", "map", "message", "notes", "pictures", "seconds", "status"}));
  EXPECT_EQ(line["map"], "d/00003.dat");
  EXPECT_EQ(line["inputs"], json({"d/00001.bmp", "d/00002.bmp"}));
  EXPECT_EQ(line["status"], "converted");
  EXPECT_TRUE(line["message"].is_null());
  EXPECT_EQ(line["notes"], json::array());
  EXPECT_EQ(line["pictures"], json({"d/00003+000+002.bmp"}));
  EXPECT_EQ(line["bytes"], fs::file_size(dir / "d/00003+000+002.bmp"));
  EXPECT_TRUE(line["seconds"].is_number() && line["seconds"] >= 0);
}

// A report path that names an input (the map, a partner file) refuses the batch before the
// report is truncated: nothing is written and the input keeps its bytes.
TEST(TilebatchReport, AReportOverAnInputIsRefusedAndTheInputKept) {
  TempDir dir;
  add_tilejoin2_map(dir / "d", 3);
  add_tilejoin_map(dir / "e", 1);
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"tilejoin2", "--report", "d/00003.dat", "d"}, "d/00003.dat"},
      {{"tilejoin2", "--report", "d/00001.bmp", "d/00003.dat"}, "d/00001.bmp"},
      {{"tilejoin2", "--report", "./d/00002.bmp", "d"}, "d/00002.bmp"},
      {{"tilejoin", "--report", "e/00002", "e"}, "e/00002"},
  };
  const std::vector<std::string> before = files_below(dir.path());
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = read_file(dir / c.input);
    const RunResult result = tilebatch(c.args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << c.input;
    EXPECT_TRUE(contains(result.err, "tilebatch: The report " + c.args[2] + " would overwrite the input file " + c.input))
        << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_EQ(read_file(dir / c.input), bytes) << c.input;
    EXPECT_EQ(files_below(dir.path()), before) << c.input;
  }
}

// ---------------------------------------------------------------------------------------------
// Progress off a terminal, on every platform; on a terminal below (POSIX).

TEST(TilebatchProgress, OffWhenStandardErrorIsNoTerminal) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 1);
  const RunResult result = tilebatch({"tilejoin", "d"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(contains(result.err, "\r")) << result.err;
  EXPECT_FALSE(contains(result.err, "\x1b[")) << result.err;
  EXPECT_EQ(lines_of(result.err).size(), 1u) << "only the summary: " << result.err;
}

// ---------------------------------------------------------------------------------------------
// POSIX only: byte names, signals, named pipes, pseudo-terminals.

#ifndef _WIN32
TEST(TilebatchReport, NamesThatAreNotUtf8GetReplacementCharacters) {
  TempDir dir;
  add_tilejoin_map(dir / "a\xff\xfe" "b", 1);
  const RunResult result = tilebatch({"tilejoin", "--report", "r.json", "a\xff\xfe" "b"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> report = report_lines(dir / "r.json");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["map"], "a\xef\xbf\xbd\xef\xbf\xbd" "b/00001.bmp");
  EXPECT_TRUE(fs::exists(dir / "a\xff\xfe" "b/00001+000.bmp"));
}

// Starts tilebatch in dir, its output into dir/stdout and dir/stderr, as an interactive shell
// starts it (the signals at their default); on the first processor it may run on alone when
// one_processor is set.
pid_t start_tilebatch(const std::vector<std::string>& args, const fs::path& dir, bool one_processor = false) {
  testing_support::BackgroundRun run;
  run.one_processor = one_processor;
  return testing_support::start_in_background(args, dir, run);
}

std::size_t report_line_count(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return 0;
  const std::vector<std::uint8_t> bytes = read_file(path);
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Waits (at most a minute) until the report holds `lines` lines or the process ended.
void wait_for_report(const fs::path& path, std::size_t lines, pid_t child) {
  for (int i = 0; i < 60000 && report_line_count(path) < lines; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ADD_FAILURE() << "tilebatch ended early with status " << status;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True when a thread of the process sleeps in a read call, or when the system does not show the
// calls of threads (Linux: /proc/<pid>/task/<tid>/syscall holds the call's number, or "running").
bool sleeps_in_read(pid_t child) {
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(child) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream calls(it->path() / "syscall");
    if (!calls) return true;
    long call = -1;
    if ((calls >> call) && call == SYS_read) {
      std::ifstream stat_file(it->path() / "stat");
      const std::string stat_text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      const std::size_t name_end = stat_text.rfind(')');
      if (name_end != std::string::npos && stat_text.compare(name_end, 3, ") S") == 0) return true;
    }
  }
  return false;
}

// A data set whose second map is read from a named pipe that the test feeds: tilebatch is then
// surely in the middle of that map when the test lets it go on. A pipe is no regular file, so
// it is named on the command line beside its directory.
struct PipedBatch {
  testing_support::Workspace dir{testing_support::tilebatch_exe()};
  std::vector<std::uint8_t> piped_map;
  PipedBatch() {
    add_tilejoin2_map(dir / "d", 3);
    add_tilejoin2_map(dir / "d", 6, ".dat", 32, 30, 40);
    add_tilejoin2_map(dir / "d", 9);
    piped_map = read_file(dir / "d/00006.dat");
    fs::remove(dir / "d/00006.dat");
    EXPECT_EQ(::mkfifo((dir / "d/00006.dat").c_str(), 0600), 0);
  }
  // Opens the pipe once tilebatch has opened it for reading, and waits until tilebatch reads from
  // it, past its open (at most a minute; a stop does not wait for a map still in the open of its
  // input); -1 when it ended first or never did.
  int open_pipe(pid_t child) {
    for (int i = 0; i < 60000; ++i) {
      const int fd = ::open((dir / "d/00006.dat").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        for (int j = 0; j < 60000 && !sleeps_in_read(child); ++j) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return fd;
      }
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        ADD_FAILURE() << "tilebatch ended before it read the pipe, status " << status;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  void feed(int fd) {
    std::size_t done = 0;
    while (done < piped_map.size()) {
      const ssize_t n = ::write(fd, piped_map.data() + done, piped_map.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
};

// True while `signal_number` sent to the process waits to be taken (Linux: its pending set in
// /proc). tilebatch's signal thread takes it with sigwait and sets the stop flag right after.
bool signal_pending(pid_t child, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
  }
  return false;
}

TEST(TilebatchInterruption, CtrlCStopsCleanlyAndReRaisesTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    PipedBatch batch;
    const pid_t child = start_tilebatch({"tilejoin2", "-j", "1", "--report", "r.json", "d", "d/00006.dat"}, batch.dir.path());
    wait_for_report(batch.dir / "r.json", 1, child);
    const int fd = batch.open_pipe(child);
    ASSERT_GE(fd, 0);
    ::kill(child, signal_number);
    // Once tilebatch has taken the signal, the map in flight stops before its next band; the map
    // is fed a while after that, which its reading and checking take longer than the flag's store.
    for (int i = 0; i < 60000 && signal_pending(child, signal_number); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(signal_pending(child, signal_number));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    batch.feed(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;

    const std::vector<json> report = report_lines(batch.dir / "r.json");
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0]["map"], "d/00003.dat");
    EXPECT_EQ(report[0]["status"], "converted");
    EXPECT_EQ(report[1]["map"], "d/00006.dat");
    EXPECT_EQ(report[1]["status"], "interrupted");
    EXPECT_TRUE(report[1]["pictures"].empty());
    // No picture started after the signal, none is partial, no temporary file is left.
    EXPECT_FALSE(fs::exists(batch.dir / "d/00006+000.bmp"));
    EXPECT_FALSE(fs::exists(batch.dir / "d/00009+000.bmp"));
    EXPECT_EQ(temporary_files(batch.dir.path()), std::vector<std::string>{});
    const std::vector<std::uint8_t> err = read_file(batch.dir / "stderr");
    EXPECT_TRUE(contains(std::string(err.begin(), err.end()), "tilebatch: 1 map converted, 0 up to date, 0 failed, 1 interrupted;"))
        << std::string(err.begin(), err.end());
  }
}

TEST(TilebatchInterruption, ASecondCtrlCEndsAMapThatDoesNotStop) {
  PipedBatch batch;
  const pid_t child = start_tilebatch({"tilejoin2", "-j", "1", "--report", "r.json", "d", "d/00006.dat"}, batch.dir.path());
  wait_for_report(batch.dir / "r.json", 1, child);
  const int fd = batch.open_pipe(child);
  ASSERT_GE(fd, 0);
  // The map in flight waits for the pipe, which never ends: only a second signal ends the run.
  // Signals sent while the first is still pending merge with it, so they are sent until it ends.
  ::kill(child, SIGINT);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(child, SIGINT);
    ended = ::waitpid(child, &status, WNOHANG);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "tilebatch did not end on a second SIGINT";
  }
  ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  const std::vector<json> report = report_lines(batch.dir / "r.json");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "converted");
  EXPECT_FALSE(fs::exists(batch.dir / "d/00006+000.bmp"));
  EXPECT_EQ(temporary_files(batch.dir.path()), std::vector<std::string>{});
}

TEST(TilebatchInterruption, AKilledRunLeavesAValidReportOfWhatWasDone) {
  PipedBatch batch;
  const pid_t child = start_tilebatch({"tilejoin2", "-j", "1", "--report", "r.json", "d", "d/00006.dat"}, batch.dir.path());
  wait_for_report(batch.dir / "r.json", 1, child);
  const int fd = batch.open_pipe(child);
  ASSERT_GE(fd, 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::vector<json> report = report_lines(batch.dir / "r.json");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "converted");
  EXPECT_EQ(report[0]["pictures"].size(), 3u);
  EXPECT_EQ(temporary_files(batch.dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Progress.

// Runs tilebatch on a pseudo-terminal and returns what it showed there.
std::string run_on_terminal(const std::vector<std::string>& args, const fs::path& dir, int& exit_status) {
  int master = -1;
  const pid_t child = testing_support::start_on_terminal(args, dir, master);
  if (child < 0) {
    ADD_FAILURE() << "forkpty failed";
    return {};
  }
  int status = 0;
  const std::string shown = testing_support::read_terminal(master, child, status);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

TEST(TilebatchProgress, OnUnderAPseudoTerminalUnlessQuiet) {
  TempDir dir;
  for (long n = 1; n < 40; n += 2) add_tilejoin_map(dir / "d", n);
  int status = -1;
  const std::string shown = run_on_terminal({"tilejoin", "-j", "2", "d"}, dir.path(), status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_TRUE(contains(shown, "\r[")) << shown;
  EXPECT_TRUE(contains(shown, "20/20 maps, 60 pictures")) << shown;
  EXPECT_TRUE(contains(shown, "tilebatch: 20 maps converted")) << shown;
  const std::string quiet = run_on_terminal({"tilejoin", "-q", "--force", "d"}, dir.path(), status);
  EXPECT_EQ(status, 0) << quiet;
  EXPECT_FALSE(contains(quiet, "\r[")) << quiet;
  EXPECT_FALSE(contains(quiet, "tilebatch: 20 maps converted")) << quiet;
  EXPECT_TRUE(fs::exists(dir / "d/00039+000.bmp"));
}
// The threads of a process now (Linux: its entries in /proc/<pid>/task); 0 once it is gone. A
// thread that has ended (joined already) may keep its entry a moment longer, while the system
// finishes its exit; it has let go of the process's memory by then (its statm reads 0 pages), and
// is not counted.
std::size_t thread_count(pid_t child) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(child) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream statm(it->path() / "statm");
    unsigned long long pages = 0;
    if (statm >> pages && pages > 0) ++count;
  }
  return count;
}

// tilebatch keeps to -j threads at work however its jobs share them: one map gets the threads that
// -j leaves over for its pictures, written at once; as many maps as -j keep to one thread each;
// a picture written alone takes two. By default -j is the processors it may run on. Beside them
// runs only the thread that takes the signals (standard error is no terminal, so no progress
// thread), and the sanitizer's own thread in a ThreadSanitizer build. The run is watched from
// start to end.
TEST(TilebatchThreads, NeverMoreAtWorkThanJobs) {
  struct Case {
    const char* name;
    std::vector<std::string> jobs;  // the -j option, if any
    long maps;
    bool one_processor;
    std::size_t most;  // threads at work, plus the signal thread
  };
  const Case cases[] = {
      {"one map of three pictures, -j 3", {"-j", "3"}, 1, false, 3 + 1},
      {"three maps, -j 3", {"-j", "3"}, 3, false, 3 + 1},
      {"one map, -j 1", {"-j", "1"}, 1, false, 2 + 1},
      {"three maps on one processor, -j by default", {}, 3, true, 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Three layers of 64 x 64 cells a map: pictures of 1920 x 1920 pixels, many bands each.
    for (long m = 0; m < c.maps; ++m) add_tilejoin_map(dir / "d", 10 * m + 1, 32, 64);
    std::vector<std::string> args = {"tilejoin"};
    args.insert(args.end(), c.jobs.begin(), c.jobs.end());
    args.push_back("d");
    const pid_t child = start_tilebatch(args, dir.path(), c.one_processor);
    std::size_t most = 0;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) most = std::max(most, thread_count(child));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(files_below(dir / "d").size(), static_cast<std::size_t>(5 * c.maps)) << "three pictures a map";
    EXPECT_LE(most, c.most + testing_support::sanitizer_threads);
  }
}
#else
// Windows has no such byte names, signals, named pipes of this kind or pseudo-terminals.
TEST(TilebatchReport, NamesThatAreNotUtf8GetReplacementCharacters) {
  GTEST_SKIP() << "Windows file names are UTF-16: no name holds bytes that are not UTF-8";
}
TEST(TilebatchInterruption, CtrlCStopsCleanlyAndReRaisesTheSignal) {
  GTEST_SKIP() << "needs POSIX signals and a named pipe to hold a map in flight";
}
TEST(TilebatchInterruption, ASecondCtrlCEndsAMapThatDoesNotStop) {
  GTEST_SKIP() << "needs POSIX signals and a named pipe to hold a map in flight";
}
TEST(TilebatchInterruption, AKilledRunLeavesAValidReportOfWhatWasDone) {
  GTEST_SKIP() << "needs a named pipe to hold a map in flight and SIGKILL";
}
TEST(TilebatchProgress, OnUnderAPseudoTerminalUnlessQuiet) {
  GTEST_SKIP() << "needs a pseudo-terminal (forkpty), which Windows and Wine do not have";
}
TEST(TilebatchThreads, NeverMoreAtWorkThanJobs) {
  GTEST_SKIP() << "counts a process's threads through /proc, which Windows does not have";
}
#endif

}  // namespace
