// End-to-end tests of how tilebatch accounts for what it is given before any job runs: pictures
// that would replace another job's input or the report, files named like pictures, maps without
// partner files, arguments that do not exist, one map under several names, and the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::json_lines;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tilebatch;
using testing_support::two_layer_table;
using testing_support::write_file;

// The names of the files below `dir` (links too), relative, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory() || entry.is_symlink()) names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The report's lines by map: status and message ("" for null).
std::map<std::string, std::pair<std::string, std::string>> report_by_map(const fs::path& path) {
  std::map<std::string, std::pair<std::string, std::string>> lines;
  const std::vector<std::uint8_t> bytes = read_file(path);
  for (const json& parsed : json_lines(std::string(bytes.begin(), bytes.end()))) {
    const std::string map = parsed["map"];
    EXPECT_EQ(lines.count(map), 0u) << map << " twice in the report";
    lines[map] = {parsed["status"], parsed["message"].is_null() ? "" : parsed["message"].get<std::string>()};
  }
  return lines;
}

using Statuses = std::map<std::string, std::pair<std::string, std::string>>;

// A tilejoin map numbered n in `dir`: atlas NNNNN.bmp and, unless `table` is false, its layer
// table NNNNN+1.
void add_tilejoin_map(const fs::path& dir, long n, bool table = true) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(2 * 32, 32));
  if (table) write_file(dir / numbered(n + 1, ""), two_layer_table());
}

// A tilejoin2 grid map numbered n in `dir` with the atlases asked for (n - 2 and n - 1).
void add_tilejoin2_map(const fs::path& dir, long n, bool first_atlas = true, bool second_atlas = true) {
  fs::create_directories(dir);
  if (first_atlas) write_file(dir / numbered(n - 2, ".bmp"), testing_support::make_atlas(2 * 16, 16));
  if (second_atlas) write_file(dir / numbered(n - 1, ".bmp"), testing_support::make_atlas(2 * 16, 16));
  write_file(dir / numbered(n, ".dat"), testing_support::encode_grid_map({{0, 0, 2, 2, {0, 0, 1, 0, 0, 0, 1, 0}}}));
}

// ---------------------------------------------------------------------------------------------
// A picture over another job's input.

struct OverInputCase {
  const char* what;
  bool symbolic;      // the other job's table is a symbolic link to the picture, else a hard link
  bool output;        // the pictures go under -o out
};

TEST(TilebatchJobs, APictureOverAnotherJobsInputFailsThatJobAlone) {
  const std::vector<OverInputCase> cases = {
#ifndef _WIN32
      {"a symbolic link beside the map", true, false},
      {"a symbolic link under -o", true, true},
#endif
      {"a hard link beside the map", false, false},
      {"a hard link under -o", false, true},
  };
  for (const OverInputCase& c : cases) {
    TempDir dir;
    // x/00041.bmp writes <pictures>/00041+000.bmp, which is now the file that y's table names
    // (under -o, y's map has another number, whose pictures go beside x's).
    add_tilejoin_map(dir / "x", 41);
    const long y = c.output ? 51 : 41;
    const std::string y_map = "y/" + numbered(y, ".bmp");
    const std::string y_table = "y/" + numbered(y + 1, "");
    add_tilejoin_map(dir / "y", y, false);
    const std::string pictures = c.output ? "out" : "x";
    fs::create_directories(dir / pictures);
    write_file(dir / pictures / "00041+000.bmp", two_layer_table());
    if (c.symbolic) {
      fs::create_symlink(fs::path("..") / pictures / "00041+000.bmp", dir / y_table);
    } else {
      fs::create_hard_link(dir / pictures / "00041+000.bmp", dir / y_table);
    }
    std::vector<std::string> args{"tilejoin", "-j", "1", "--report", "r.json"};
    if (c.output) args.insert(args.end(), {"-o", "out"});
    args.insert(args.end(), {"x/00041.bmp", "y"});
    const RunResult result = tilebatch(args, dir.path());
    const std::string refusal = pictures + "/00041+000.bmp: Picture would overwrite the input file " + y_table;
    EXPECT_EQ(result.exit_code, 1) << c.what << "\n" << result.err;
    EXPECT_TRUE(contains(result.err, refusal + "\n")) << c.what << "\n" << result.err;
    const Statuses report = report_by_map(dir / "r.json");
    EXPECT_EQ(report.at("x/00041.bmp"), std::make_pair(std::string("failed"), refusal)) << c.what;
    EXPECT_EQ(report.at(y_map).first, "converted") << c.what << ": " << report.at(y_map).second;
    // y's table is untouched, and x wrote no picture at all.
    EXPECT_EQ(read_file(dir / y_table), two_layer_table()) << c.what;
    EXPECT_FALSE(fs::exists(dir / pictures / "00041+001.bmp")) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Files named like pictures.

TEST(TilebatchJobs, FileArgumentsNamedLikePicturesAreNoJobs) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 41);
  const std::vector<std::string> pictures{"00041+000.bmp", "00041+000+001.PNG", "00041+1234.Bmp", "+000.png",
                                          "a+999.bmp"};
  const std::vector<std::string> others{"00041+00.bmp", "00041+000.bmp.bak", "00041+000.gif", "00041-000.bmp",
                                        "00041+0a0.bmp"};
  std::vector<std::string> args{"tilejoin", "-n", "d/00041.bmp"};
  for (const std::string& name : pictures) write_file(dir / "d" / name, {});
  for (const std::string& name : others) write_file(dir / "d" / name, {});
  for (const std::string& name : pictures) args.push_back("d/" + name);
  for (const std::string& name : others) args.push_back("d/" + name);
  const RunResult listed = tilebatch(args, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> expected{"d/00041.bmp\td/00042"};
  for (const std::string& name : others) expected.push_back("d/" + name + "\td/00042");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines_of(listed.out), expected);

  // A second run over every .bmp file takes the first run's pictures for no maps, and replaces
  // them with --force.
  TempDir twice;
  add_tilejoin_map(twice / "d", 41);
  add_tilejoin_map(twice / "d", 51);
  ASSERT_EQ(tilebatch({"tilejoin", "d"}, twice.path()).exit_code, 0);
  const std::vector<std::string> after_first = files_below(twice.path());
  std::vector<std::string> all_bmp{"tilejoin", "--force"};
  for (const std::string& name : after_first) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp") all_bmp.push_back(name);
  }
  ASSERT_EQ(all_bmp.size(), 2u + 6u);
  const RunResult again = tilebatch(all_bmp, twice.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "tilebatch: 2 maps converted, 0 up to date, 0 failed;")) << again.err;
  EXPECT_TRUE(contains(again.err, "\ntilebatch: 4 passed over (named like pictures)\n")) << again.err;
  EXPECT_EQ(files_below(twice.path()), after_first);
}

// ---------------------------------------------------------------------------------------------
// The report under a picture's name.

struct ReportCase {
  std::vector<std::string> options;
  std::string report;
};

TEST(TilebatchJobs, AReportUnderAPicturesNameIsRefusedBeforeAnythingIsWritten) {
  const std::vector<ReportCase> cases = {
      {{}, "in/00003+000.bmp"},
      {{}, "./in/00003+001.bmp"},
      {{}, "in/../in/00003+001.bmp"},
      {{"-m", "0,1"}, "in/00003+000+001.bmp"},
      {{"-o", "out"}, "out/00003+000.bmp"},
#ifndef _WIN32
      {{}, "linked/00003+000.bmp"},
#else
      {{}, "IN/00003+000.BMP"},
#endif
  };
  for (const ReportCase& c : cases) {
    TempDir dir;
    add_tilejoin_map(dir / "in", 3);
    fs::create_directories(dir / "out");
#ifndef _WIN32
    fs::create_directory_symlink("in", dir / "linked");
#endif
    const std::vector<std::string> before = files_below(dir.path());
    std::vector<std::string> args{"tilejoin", "--report", c.report};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("in");
    const RunResult result = tilebatch(args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << c.report;
    EXPECT_EQ(result.err, "tilebatch: The report " + c.report + " would be replaced by a picture of in/00003.bmp\n");
    EXPECT_EQ(files_below(dir.path()), before) << c.report;
  }
  // A name that no picture of the map has is a report like any other.
  TempDir dir;
  add_tilejoin_map(dir / "in", 3);
  const RunResult result = tilebatch({"tilejoin", "--report", "in/00003+002.bmp", "in"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(report_by_map(dir / "in/00003+002.bmp").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Maps without partner files.

TEST(TilebatchJobs, AMapWithSomeOfItsPartnersIsAJobOneWithNoneIsPassedOverAndCounted) {
  TempDir dir;
  add_tilejoin2_map(dir / "d", 5, true, false);    // its second atlas missing: fails
  add_tilejoin2_map(dir / "d", 9, false, false);   // no atlas: passed over
  add_tilejoin2_map(dir / "d", 23);                // converted
  std::map<std::string, std::pair<std::string, std::string>> expected{
      {"d/00005.dat", {"failed", "Could not open d/00004.bmp (No such file or directory)"}},
      {"d/00009.dat", {"passed over", "no partner files"}},
      {"d/00023.dat", {"converted", ""}},
  };
#ifndef _WIN32
  // Names of maps whose type cannot be told are maps too: their runs say why they cannot be read.
  fs::create_symlink("nowhere", dir / "d/00024");  // beside 00022.bmp
  fs::create_symlink("00034", dir / "d/00034");    // a loop, beside nothing
  write_file(dir / "d/00041.bmp", testing_support::make_atlas(16, 16));
  fs::create_symlink("00043", dir / "d/00043");    // a loop, beside 00041.bmp
  expected["d/00024"] = {"failed", "Could not open d/00024 (No such file or directory)"};
  expected["d/00034"] = {"passed over", "no partner files"};
  expected["d/00043"] = {"failed", "Could not open d/00043 (" + std::string(std::strerror(ELOOP)) + ")"};
#endif
  const RunResult result = tilebatch({"tilejoin2", "--report", "r.json", "d"}, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(report_by_map(dir / "r.json"), expected);
#ifndef _WIN32
  EXPECT_TRUE(contains(result.err, "\ntilebatch: 2 passed over (no partner files): d/00009.dat, d/00034\n"))
      << result.err;
#else
  EXPECT_TRUE(contains(result.err, "\ntilebatch: 1 passed over (no partner files): d/00009.dat\n")) << result.err;
#endif

  // Passed over maps do not fail a run; the summary names five of them.
  TempDir many;
  for (long n = 1; n <= 13; n += 2) add_tilejoin_map(many / "e", n, false);
  add_tilejoin_map(many / "e", 41);
  const RunResult counted = tilebatch({"tilejoin", "--report", "r.json", "e"}, many.path());
  EXPECT_EQ(counted.exit_code, 0) << counted.err;
  EXPECT_TRUE(contains(counted.err, "tilebatch: 1 map converted, 0 up to date, 0 failed;")) << counted.err;
  EXPECT_TRUE(contains(counted.err,
                       "\ntilebatch: 7 passed over (no partner files): e/00001.bmp, e/00003.bmp, e/00005.bmp, "
                       "e/00007.bmp, e/00009.bmp, ...\n"))
      << counted.err;
  const Statuses report = report_by_map(many / "r.json");
  EXPECT_EQ(report.size(), 8u);
  EXPECT_EQ(report.at("e/00013.bmp"), std::make_pair(std::string("passed over"), std::string("no partner files")));
}

// ---------------------------------------------------------------------------------------------
// No job at all.

struct NothingCase {
  const char* what;
  std::vector<std::string> files;  // maps made by their numbers: "d/00041.bmp" tilejoin, "d/00005.dat" tilejoin2
  std::vector<std::string> args;
  std::string err;
};

TEST(TilebatchJobs, NoJobAtAllIsSaidInOneLineAndFails) {
  const std::string tilejoin_rule =
      "(a map is an atlas named by a decimal number and .bmp, as 00041.bmp, beside its layer table 00042)";
  const std::vector<NothingCase> cases = {
      {"a wrong command",
       {"d/00005.dat"},
       {"tilejoin", "d"},
       "tilebatch: No tilejoin map in d " + tilejoin_rule +
           "\ntilebatch: 2 passed over (no partner files): d/00003.bmp, d/00004.bmp\n"},
      {"files not named by number", {"d/map.bmp", "d/map", "e2/x.bmp"}, {"tilejoin", "d", "e2"},
       "tilebatch: No tilejoin map in d, e2 " + tilejoin_rule + "\n"},
      {"maps below a folder without -r", {"d/s/00041.bmp"}, {"tilejoin", "d"},
       "tilebatch: No tilejoin map in d " + tilejoin_rule + "; d/s holds maps: use -r\n"},
      {"only pictures", {"d/00041.bmp"}, {"tilejoin", "d/00041+000.bmp"},
       "tilebatch: No tilejoin map in d/00041+000.bmp " + tilejoin_rule +
           "\ntilebatch: 1 passed over (named like pictures)\n"},
      {"a grid map without atlases", {}, {"tilejoin2", "-r", "e"},
       "tilebatch: No tilejoin2 map in e (a map is a grid map named by a decimal number with at most one extension, "
       "not .bmp or .png, as 00041 or 00041.dat, beside its atlases 00039.bmp and 00040.bmp)\n"
       "tilebatch: 1 passed over (no partner files): e/00009.dat\n"},
  };
  for (const NothingCase& c : cases) {
    TempDir dir;
    for (const std::string& file : c.files) {
      const fs::path path = dir / file;
      const long n = std::atol(path.stem().string().c_str());
      if (path.extension() == ".dat") {
        add_tilejoin2_map(path.parent_path(), n);
      } else if (path.stem().string() == numbered(n, "")) {
        add_tilejoin_map(path.parent_path(), n);
      } else {
        fs::create_directories(path.parent_path());
        write_file(path, {});
      }
    }
    add_tilejoin2_map(dir / "e", 9, false, false);
    if (c.args.back() == "d/00041+000.bmp") write_file(dir / "d/00041+000.bmp", {});
    const std::vector<std::string> before = files_below(dir.path());
    for (const bool dry_run : {false, true}) {
      std::vector<std::string> args = c.args;
      if (dry_run) args.insert(args.begin() + 1, "-n");
      const RunResult result = tilebatch(args, dir.path());
      EXPECT_EQ(result.exit_code, 1) << c.what << (dry_run ? " (-n)" : "");
      EXPECT_EQ(result.out, "") << c.what;
      // The dry run lists no job, and says so in the same line, without counts.
      EXPECT_EQ(result.err, dry_run ? c.err.substr(0, c.err.find('\n') + 1) : c.err)
          << c.what << (dry_run ? " (-n)" : "");
      EXPECT_EQ(files_below(dir.path()), before) << c.what;
    }
  }

  // A share without a job while the others have some succeeds and says so.
  TempDir dir;
  add_tilejoin_map(dir / "d", 41);
  add_tilejoin_map(dir / "d", 51);
  // Of 3 shares, 00041.bmp goes to share 1 and 00051.bmp to share 3.
  const RunResult empty_share = tilebatch({"tilejoin", "--shard", "2/3", "d"}, dir.path());
  EXPECT_EQ(empty_share.exit_code, 0) << empty_share.err;
  EXPECT_TRUE(contains(empty_share.err, "\ntilebatch: share 2 of 3 holds no job (the other shares hold 2 jobs)\n"))
      << empty_share.err;
  const RunResult full_share = tilebatch({"tilejoin", "--shard", "3/3", "d"}, dir.path());
  EXPECT_EQ(full_share.exit_code, 0) << full_share.err;
  EXPECT_FALSE(contains(full_share.err, "holds no job")) << full_share.err;

  // Files passed over are split among the shares as the jobs are: each is in one report (of 2
  // shares, 00061.bmp goes to share 2 and 00071.bmp to share 1).
  add_tilejoin_map(dir / "d", 61, false);
  add_tilejoin_map(dir / "d", 71, false);
  Statuses all;
  for (const char* share : {"1/2", "2/2"}) {
    const RunResult result = tilebatch({"tilejoin", "--force", "--shard", share, "--report", "r.json", "d"}, dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "\ntilebatch: 1 passed over (no partner files): ")) << share << "\n" << result.err;
    for (const auto& [map, status] : report_by_map(dir / "r.json")) EXPECT_TRUE(all.emplace(map, status).second) << map;
  }
  EXPECT_EQ(all, (Statuses{{"d/00041.bmp", {"converted", ""}},
                           {"d/00051.bmp", {"converted", ""}},
                           {"d/00061.bmp", {"passed over", "no partner files"}},
                           {"d/00071.bmp", {"passed over", "no partner files"}}}));
}

// ---------------------------------------------------------------------------------------------
// Arguments that do not exist.

TEST(TilebatchJobs, AnArgumentThatDoesNotExistIsReportedByItsNameAndTheOthersRun) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 41);
  add_tilejoin_map(dir / "e", 51);
  std::vector<std::string> args{"tilejoin", "--report", "r.json", "nosuch", "d/00041.bmp", "gone/00001.bmp", "e"};
  std::string expected_lines = "tilebatch: Could not open nosuch (No such file or directory)\n"
                               "tilebatch: Could not open gone/00001.bmp (No such file or directory)\n";
#ifndef _WIN32
  // An argument that cannot be examined for another reason is reported with it, not counted.
  fs::create_symlink("loop", dir / "loop");
  args.push_back("loop");
  expected_lines += "tilebatch: Could not open loop (" + std::string(std::strerror(ELOOP)) + ")\n";
#endif
  const RunResult result = tilebatch(args, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err.substr(0, expected_lines.size()), expected_lines) << result.err;
  EXPECT_TRUE(contains(result.err, "tilebatch: 2 maps converted, 0 up to date, 0 failed;")) << result.err;
  EXPECT_TRUE(contains(result.err, "\ntilebatch: 2 arguments not found\n")) << result.err;
  EXPECT_EQ(report_by_map(dir / "r.json"),
            (Statuses{{"d/00041.bmp", {"converted", ""}}, {"e/00051.bmp", {"converted", ""}}}));
  const RunResult one = tilebatch({"tilejoin", "d/00041.bmp", "nosuch"}, dir.path());
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_TRUE(contains(one.err, "\ntilebatch: 1 argument not found\n")) << one.err;
}

// ---------------------------------------------------------------------------------------------
// One map under several names.

TEST(TilebatchJobs, OneMapUnderSeveralNamesIsOneJobUnderItsFirstName) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 41);
  // Hard links under another name or in another folder write other pictures: jobs of their own.
  fs::create_hard_link(dir / "d/00041.bmp", dir / "d/00043.bmp");
  write_file(dir / "d/00044", two_layer_table());
  fs::create_directories(dir / "e");
  fs::create_hard_link(dir / "d/00041.bmp", dir / "e/00041.bmp");
  write_file(dir / "e/00042", two_layer_table());
  std::vector<std::string> args{"tilejoin", "-n", "./d/00041.bmp", "d/00041.bmp", "d/../d/00041.bmp", "d", "./d/", "e"};
#ifndef _WIN32
  fs::create_directory_symlink("d", dir / "linked");
  args.insert(args.end(), {"linked/00041.bmp", "linked"});
#else
  args.insert(args.end(), {"d\\00041.bmp", ".\\d", "D/00041.BMP"});
#endif
  const RunResult listed = tilebatch(args, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out),
            (std::vector<std::string>{"./d/00041.bmp\t./d/00042", "d/00043.bmp\td/00044", "e/00041.bmp\te/00042"}));

  args.erase(args.begin() + 1);  // -n
  args.insert(args.begin() + 1, {"--report", "r.json"});
  const RunResult result = tilebatch(args, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(report_by_map(dir / "r.json"), (Statuses{{"./d/00041.bmp", {"converted", ""}},
                                                     {"d/00043.bmp", {"converted", ""}},
                                                     {"e/00041.bmp", {"converted", ""}}}));
}

// ---------------------------------------------------------------------------------------------
// The output folder.

TEST(TilebatchJobs, AnOutputFolderThatIsAFileIsRefusedOnceBeforeAnyJob) {
  TempDir dir;
  for (long n = 1; n <= 9; n += 2) add_tilejoin_map(dir / "d", n);
  write_file(dir / "file", {});
  const std::vector<std::string> before = files_below(dir.path());
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args{"tilejoin", "-o", "file", "--report", "r.json", "d"};
    if (dry_run) args.push_back("-n");
    const RunResult result = tilebatch(args, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "tilebatch: Could not use file as the output folder (Not a directory)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(files_below(dir.path()), before);
  }
}

TEST(TilebatchJobs, AFolderUnderTheOutputThatCannotBeMadeFailsItsMapsWithTheReason) {
  TempDir dir;
  add_tilejoin_map(dir / "in/x", 1);
  add_tilejoin_map(dir / "in/x", 3);
  add_tilejoin_map(dir / "in", 5);
  fs::create_directories(dir / "out");
  write_file(dir / "out/x", {});  // where the folder out/x would go
  const RunResult result = tilebatch({"tilejoin", "-r", "-o", "out", "--report", "r.json", "in"}, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const Statuses report = report_by_map(dir / "r.json");
  ASSERT_EQ(report.size(), 3u) << result.err;
  EXPECT_EQ(report.at("in/00005.bmp").first, "converted");
  for (const char* map : {"in/x/00001.bmp", "in/x/00003.bmp"}) {
    EXPECT_EQ(report.at(map).first, "failed") << map;
#ifndef _WIN32
    EXPECT_EQ(report.at(map).second, "Could not create the folder out/x (Not a directory)") << map;
#else
    EXPECT_EQ(report.at(map).second.rfind("Could not create the folder out/x (", 0), 0u) << report.at(map).second;
#endif
  }
  EXPECT_EQ(files_below(dir / "out"), (std::vector<std::string>{"00005+000.bmp", "00005+001.bmp", "x"}));
}

}  // namespace
