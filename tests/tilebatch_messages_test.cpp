// What tilebatch tells a person and a script: the numbers its options take, the dry run's lines
// (escaped so that every path reads back exactly), the failure lines (each naming its map first)
// and the notes on atlases whose pixels are not colours. The command line and the line escapes
// are called here directly; the rest runs the built program on maps generated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "job_lines.h"
#include "options.h"
#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tilebatch;
using testing_support::write_file;

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::vector<json> report_lines(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return testing_support::json_lines(std::string(bytes.begin(), bytes.end()));
}

// The report line of `map`, or null.
json report_of(const std::vector<json>& report, const std::string& map) {
  for (const json& line : report) {
    if (line["map"] == map) return line;
  }
  return nullptr;
}

// A layer of width x height cells naming tiles of an atlas of tiles_across x tiles_down tiles.
reference::MapLayer layer(std::uint16_t width, std::uint16_t height, std::uint32_t tiles_across,
                          std::uint32_t tiles_down) {
  reference::MapLayer result{0, 0, width, height, {}};
  for (std::uint32_t i = 0; i < std::uint32_t{width} * height; ++i) {
    const std::uint32_t t = (i * 5 + 1) % (tiles_across * tiles_down);
    result.cells.push_back(static_cast<std::uint8_t>(t % tiles_across));
    result.cells.push_back(static_cast<std::uint8_t>(t / tiles_across));
  }
  return result;
}

// A tilejoin map numbered n: an atlas of 4 x 2 tiles of 32 pixels at `bit_count` bits, and a
// layer table of two layers.
void add_tilejoin_map(const fs::path& dir, long n, std::uint16_t bit_count = 32) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(4 * 32, 2 * 32, bit_count));
  write_file(dir / numbered(n + 1, ""), testing_support::encode_layer_table({layer(3, 2, 4, 2), layer(2, 2, 4, 2)}));
}

// A tilejoin2 map numbered n: grid map NNNNN.dat over two atlases of 3 x 2 tiles of 16 pixels.
void add_tilejoin2_map(const fs::path& dir, long n, std::uint16_t bit_count = 32) {
  fs::create_directories(dir);
  write_file(dir / numbered(n - 2, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, bit_count));
  write_file(dir / numbered(n - 1, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16, bit_count));
  write_file(dir / numbered(n, ".dat"), testing_support::encode_grid_map({layer(3, 3, 3, 4), layer(2, 1, 3, 4)}));
}

// ---------------------------------------------------------------------------------------------
// Numbers of the options: decimal only, leading zeros ignored, limits as stated.

struct ParsedLine {
  int status = 0;
  std::string err;
  tilebatch::Options options;
};

ParsedLine parse(const std::vector<std::string>& args) {
  std::vector<std::string> texts{"tilebatch"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  ParsedLine parsed;
  testing::internal::CaptureStderr();
  parsed.status = tilebatch::parse_command_line(static_cast<int>(argv.size()), argv.data(), parsed.options);
  parsed.err = testing::internal::GetCapturedStderr();
  return parsed;
}

TEST(TilebatchNumbers, DecimalTextsAreTakenAndOthersRefusedWithTheirLimits) {
  struct Accepted {
    std::vector<std::string> option;
    unsigned jobs;
    std::uint32_t shard_index;
    std::uint32_t shard_count;
    std::vector<std::string> merge;
  };
  const unsigned default_jobs = parse({"tilejoin", "."}).options.jobs;
  const std::vector<Accepted> accepted = {
      {{"-j", "010"}, 10, 0, 1, {}},
      {{"-j", "08"}, 8, 0, 1, {}},
      {{"--jobs", "256"}, 256, 0, 1, {}},
      {{"-j", "0000000000000000000000000000001"}, 1, 0, 1, {}},
      {{"--shard", "1/1000000000"}, default_jobs, 0, 1000000000, {}},
      {{"--shard", "0003/010"}, default_jobs, 2, 10, {}},
      {{"--shard", "4294967295/4294967295"}, default_jobs, 4294967294u, 4294967295u, {}},
      {{"-m", "0065535,007,0"}, default_jobs, 0, 1, {"65535", "7", "0"}},
      {{"-m", "00000000000000000000000000012"}, default_jobs, 0, 1, {"12"}},
  };
  for (const Accepted& c : accepted) {
    std::vector<std::string> args{"tilejoin2"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.push_back(".");
    const ParsedLine parsed = parse(args);
    const std::string shown = c.option[0] + " " + c.option[1];
    EXPECT_EQ(parsed.status, -1) << shown << "\n" << parsed.err;
    EXPECT_EQ(parsed.err, "") << shown;
    EXPECT_EQ(parsed.options.jobs, c.jobs) << shown;
    EXPECT_EQ(parsed.options.shard_index, c.shard_index) << shown;
    EXPECT_EQ(parsed.options.shard_count, c.shard_count) << shown;
    EXPECT_EQ(parsed.options.merge, c.merge) << shown;
  }

  struct Refused {
    std::vector<std::string> option;
    std::string message;  // the parser's first line
  };
  const std::string jobs = " is not a decimal number from 1 to 256";
  const std::string shard = " is not K/N of decimal numbers with 1 <= K <= N <= 4294967295";
  const std::string layers = " names no layer: layer numbers go from 0 to 65535";
  const std::vector<Refused> refused = {
      {{"-j", "0"}, "--jobs: '0'" + jobs},
      {{"-j", "000"}, "--jobs: '000'" + jobs},
      {{"-j", "257"}, "--jobs: '257'" + jobs},
      {{"-j", "99999999999999999999999"}, "--jobs: '99999999999999999999999'" + jobs},
      {{"-j", "+4"}, "--jobs: '+4'" + jobs},
      {{"-j", "-4"}, "--jobs: '-4'" + jobs},
      {{"-j", " 4"}, "--jobs: ' 4'" + jobs},
      {{"-j", "4 "}, "--jobs: '4 '" + jobs},
      {{"-j", "1e1"}, "--jobs: '1e1'" + jobs},
      {{"-j", "0x10"}, "--jobs: '0x10'" + jobs},
      {{"-j", "4.0"}, "--jobs: '4.0'" + jobs},
      {{"--shard", "1/4294967296"}, "--shard: '1/4294967296'" + shard},
      {{"--shard", "0/3"}, "--shard: '0/3'" + shard},
      {{"--shard", "4/3"}, "--shard: '4/3'" + shard},
      {{"--shard", "+1/3"}, "--shard: '+1/3'" + shard},
      {{"--shard", "1/0x3"}, "--shard: '1/0x3'" + shard},
      {{"--shard", "1/ 3"}, "--shard: '1/ 3'" + shard},
      {{"--shard", "1e0/3"}, "--shard: '1e0/3'" + shard},
      {{"--shard", "1/3/3"}, "--shard: '1/3/3'" + shard},
      {{"-m", "65536"}, "--merge: '65536' in '65536'" + layers},
      {{"-m", "0,4294967296"}, "--merge: '4294967296' in '0,4294967296'" + layers},
      {{"-m", "99999999999999999999999"}, "--merge: '99999999999999999999999' in '99999999999999999999999'" + layers},
      {{"-m", "+1"}, "--merge: '+1' in '+1' is not a decimal layer number"},
      {{"-m", "0,-1"}, "--merge: '-1' in '0,-1' is not a decimal layer number"},
      {{"-m", "1e3"}, "--merge: '1e3' in '1e3' is not a decimal layer number"},
      {{"-m", "0x1"}, "--merge: '0x1' in '0x1' is not a decimal layer number"},
      {{"-m", " 1"}, "--merge: ' 1' in ' 1' is not a decimal layer number"},
      {{"-m", "1,,2"}, "--merge: '' in '1,,2' is not a decimal layer number"},
      {{"-m", "0,"}, "--merge: '' in '0,' is not a decimal layer number"},
      {{"-m", ""}, "--merge: '' in '' is not a decimal layer number"},
  };
  for (const Refused& c : refused) {
    std::vector<std::string> args{"tilejoin"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.push_back(".");
    const ParsedLine parsed = parse(args);
    const std::string shown = c.option[0] + " '" + c.option[1] + "'";
    EXPECT_EQ(parsed.status, tilebatch::usage_status) << shown;
    EXPECT_EQ(parsed.err, c.message + "\nRun with --help for more information.\n") << shown;
  }
}

// A merge item above 65535 is refused as written before any map is read, where the programs' atol
// would have made 4294967296 into 2147483647 and failed the map with that number.
TEST(TilebatchNumbers, AMergeItemAboveTheLayerNumbersIsAUsageError) {
  TempDir dir;
  add_tilejoin2_map(dir / "d", 3);
  const RunResult result = tilebatch({"tilejoin2", "-m", "0,4294967296", "--report", "r.json", "d"}, dir.path());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(lines_of(result.err).at(0), "--merge: '4294967296' in '0,4294967296' names no layer: layer numbers go from 0 to 65535")
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "r.json"));
  EXPECT_FALSE(fs::exists(dir / "d/00003+000.bmp"));
}

// ---------------------------------------------------------------------------------------------
// The dry run's lines.

TEST(TilebatchDryRunLines, FieldsAreEscapedAndReadBackExactly) {
  struct Case {
    const char* what;
    std::string path;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"plain", "maps/00041.bmp", "maps/00041.bmp"},
      {"empty", "", ""},
      {"tab, newline, backslash", "a\tb\nc\\d", "a\\tb\\nc\\\\d"},
      {"a backslash escape spelt out", "\\x41\\t", "\\\\x41\\\\t"},
      {"other control bytes and DEL", std::string("\x01\r\x1b\x1f\x7f", 5) + std::string(1, '\0'),
       "\\x01\\x0d\\x1b\\x1f\\x7f\\x00"},
      {"valid UTF-8 of 2, 3 and 4 bytes, U+0080, U+FFFF, U+10FFFF",
       "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"bytes that start nothing", "\xff\xfe\xf5\xf8", "\\xff\\xfe\\xf5\\xf8"},
      {"a lone continuation byte", "a\x80" "b", "a\\x80b"},
      {"overlong forms of '/' and of U+20AC", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x82\x82\xac",
       "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x82\\x82\\xac"},
      {"surrogates, alone and paired", "\xed\xa0\x80\xed\xbf\xbf\xed\xa0\xbd\xed\xb8\x80",
       "\\xed\\xa0\\x80\\xed\\xbf\\xbf\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
      {"beside the surrogates: U+D7FF and U+E000", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequences cut short", "\xe2\x82" "A\xf0\x9d\x84", "\\xe2\\x82A\\xf0\\x9d\\x84"},
      {"a sequence cut by a valid one", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const std::string field = tilebatch::escape_field(c.path);
    EXPECT_EQ(field, c.field) << c.what;
    std::string back;
    EXPECT_TRUE(tilebatch::unescape_field(field, back)) << c.what;
    EXPECT_EQ(back, c.path) << c.what;
  }
  // A line of all of them reads back field by field.
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  const std::string line = tilebatch::job_line(paths);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')), paths.size() - 1);
  std::vector<std::string> read_back;
  EXPECT_TRUE(tilebatch::read_job_line(line, read_back));
  EXPECT_EQ(read_back, paths);

  // Fields that escape_field never writes do not read back.
  for (const std::string& bad : {std::string("a\\"), std::string("\\q"), std::string("\\x4"), std::string("\\x4g"),
                                 std::string("\\xAB"), std::string("\\T"), std::string("\x01"), std::string("a\rb"),
                                 std::string("\x7f"), std::string("\xff"), std::string("\xc0\xaf"),
                                 std::string("\xed\xa0\x80"), std::string("\xe2\x82")}) {
    std::string back;
    EXPECT_FALSE(tilebatch::unescape_field(bad, back)) << tilebatch::escape_field(bad);
  }
  std::vector<std::string> fields;
  EXPECT_FALSE(tilebatch::read_job_line("a\tb\\\n", fields));
  EXPECT_TRUE(tilebatch::read_job_line("a\\x41\t\\\\b\r\n", fields));
  EXPECT_EQ(fields, (std::vector<std::string>{"aA", "\\b"}));
}

#ifndef _WIN32
// Folders whose names hold a tab, a newline, a backslash, a control byte and bytes that are not
// UTF-8: each job is one line of valid UTF-8 whose fields read back to the paths.
TEST(TilebatchDryRunLines, EachJobIsOneLineWhoseFieldsReadBack) {
  TempDir dir;
  const std::vector<std::string> folders = {"tab\there", "new\nline", "back\\slash", "bell\x07", "latin1 \xe9t\xe9",
                                            "caf\xc3\xa9"};
  for (const std::string& folder : folders) add_tilejoin2_map(dir / folder, 3);
  std::vector<std::string> args{"tilejoin2", "-n"};
  args.insert(args.end(), folders.begin(), folders.end());
  const RunResult result = tilebatch(args, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::vector<std::string>> expected;
  for (const std::string& folder : folders) {
    expected.push_back({folder + "/00003.dat", folder + "/00001.bmp", folder + "/00002.bmp"});
  }
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), expected.size()) << result.out;
  std::vector<std::vector<std::string>> jobs;
  for (const std::string& line : lines) {
    // Nothing but printable ASCII and the two UTF-8 bytes of the one name that has them.
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == 0xC3 || byte == 0xA9) << line;
    }
    std::vector<std::string> fields;
    EXPECT_TRUE(tilebatch::read_job_line(line, fields)) << line;
    jobs.push_back(fields);
  }
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, expected);
  EXPECT_EQ(count_of(lines, "tab\\there/00003.dat\ttab\\there/00001.bmp\ttab\\there/00002.bmp"), 1u) << result.out;
  EXPECT_EQ(count_of(lines, "latin1 \\xe9t\\xe9/00003.dat\tlatin1 \\xe9t\\xe9/00001.bmp\tlatin1 \\xe9t\\xe9/00002.bmp"),
            1u)
      << result.out;
}
#else
// Windows names hold no tab, newline or control byte; the backslash of a path typed with one is
// escaped as on every platform.
TEST(TilebatchDryRunLines, EachJobIsOneLineWhoseFieldsReadBack) {
  TempDir dir;
  add_tilejoin2_map(dir / "maps", 3);
  const RunResult result = tilebatch({"tilejoin2", "-n", "maps\\00003.dat"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "maps\\\\00003.dat\tmaps\\\\00001.bmp\tmaps\\\\00002.bmp\n");
  std::vector<std::string> fields;
  EXPECT_TRUE(tilebatch::read_job_line(result.out, fields));
  EXPECT_EQ(fields, (std::vector<std::string>{"maps\\00003.dat", "maps\\00001.bmp", "maps\\00002.bmp"}));
}
#endif

// ---------------------------------------------------------------------------------------------
// Failure lines: each names its map first; the report keeps the programs' line.

TEST(TilebatchFailureLines, EachBeginsWithTheMapUnlessItBeginsWithOneOfTheJobsPaths) {
  TempDir dir;
  // tilejoin: 00001's table is missing; 00011's table is cut short; 00021's picture is a hard
  // link of its table; 00031 converts.
  add_tilejoin_map(dir / "d", 1);
  fs::remove(dir / "d/00002");
  add_tilejoin_map(dir / "d", 11);
  write_file(dir / "d/00012", {1, 0});
  add_tilejoin_map(dir / "d", 21);
  fs::create_hard_link(dir / "d/00022", dir / "d/00021+000.bmp");
  add_tilejoin_map(dir / "d", 31);
  const RunResult joined = tilebatch({"tilejoin", "-j", "2", "--report", "r.json", "d/00001.bmp", "d/00011.bmp",
                                      "d/00021.bmp", "d/00031.bmp"},
                                     dir.path());
  EXPECT_EQ(joined.exit_code, 1) << joined.err;

  // tilejoin2: 00006's grid map is cut short; 00009's atlases differ in width.
  add_tilejoin2_map(dir / "g", 6);
  std::vector<std::uint8_t> cut = read_file(dir / "g/00006.dat");
  cut.resize(3);
  write_file(dir / "g/00006.dat", cut);
  add_tilejoin2_map(dir / "g", 9);
  write_file(dir / "g/00008.bmp", testing_support::make_atlas(2 * 16, 2 * 16));
  const RunResult grid = tilebatch({"tilejoin2", "--report", "s.json", "g"}, dir.path());
  EXPECT_EQ(grid.exit_code, 1) << grid.err;

  struct Case {
    const RunResult* run;
    const char* report;
    std::string map;
    std::string begins;  // how the programs' line begins
    bool named_first;    // by the program already
  };
  const std::vector<Case> cases = {
      {&joined, "r.json", "d/00001.bmp", "Could not open d/00002 (", false},
      {&joined, "r.json", "d/00011.bmp", "d/00012: Invalid layer table", true},
      {&joined, "r.json", "d/00021.bmp", "d/00021+000.bmp: Picture would overwrite the input file d/00022", true},
      {&grid, "s.json", "g/00006.dat", "g/00006.dat: ", true},
      {&grid, "s.json", "g/00009.dat", "g/00007.bmp and g/00008.bmp: Atlases differ", false},
  };
  for (const Case& c : cases) {
    const json line = report_of(report_lines(dir / c.report), c.map);
    ASSERT_TRUE(line.is_object()) << c.map;
    EXPECT_EQ(line["status"], "failed") << c.map;
    const std::string message = line["message"];
    EXPECT_EQ(message.rfind(c.begins, 0), 0u) << "the report keeps the programs' line: " << message;
    const std::string shown = c.named_first ? message : c.map + ": " + message;
    // As the map fails, and again after the summary.
    EXPECT_EQ(count_of(lines_of(c.run->err), shown), 2u) << shown << "\n" << c.run->err;
  }
  EXPECT_EQ(count_of(lines_of(joined.err), "d/00001.bmp: Could not open d/00002 (No such file or directory)"), 2u)
      << joined.err;
  EXPECT_TRUE(fs::exists(dir / "d/00031+001.bmp"));
}

// ---------------------------------------------------------------------------------------------
// Notes on atlases of fewer than 24 bits.

std::string note_of(const std::string& atlas, int bits) {
  return atlas + ": note: a " + std::to_string(bits) + "-bit atlas; its pixels are taken as stored, not as colours";
}

TEST(TilebatchNotes, OneNoteAnAtlasFileARunAlsoWhenQuietAndInTheReport) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 1, 8);
  add_tilejoin_map(dir / "d", 3, 16);
  add_tilejoin_map(dir / "d", 5, 24);
  add_tilejoin_map(dir / "d", 7, 32);
  // Map 9's atlas is map 1's under another name.
  write_file(dir / "d/00010", read_file(dir / "d/00002"));
  bool linked = true;
  std::error_code error;
  fs::create_hard_link(dir / "d/00001.bmp", dir / "d/00009.bmp", error);
  if (error) {
    linked = false;
    write_file(dir / "d/00009.bmp", read_file(dir / "d/00001.bmp"));
  }
  add_tilejoin2_map(dir / "g", 3, 16);
  add_tilejoin2_map(dir / "g", 6, 32);
  // Map 4 reads g/00002.bmp, as map 3 does, and g/00003.bmp.
  write_file(dir / "g/00003.bmp", testing_support::make_atlas(3 * 16, 2 * 16, 16));
  write_file(dir / "g/00004.dat", read_file(dir / "g/00003.dat"));

  for (const char* jobs : {"1", "4"}) {
    for (const std::string& name : testing_support::list_files(dir / "d")) {
      if (name.find('+') != std::string::npos) fs::remove(dir / "d" / name);
    }
    const RunResult result = tilebatch({"tilejoin", "-q", "-j", jobs, "--report", "r.json", "d"}, dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.err);
    EXPECT_EQ(count_of(lines, note_of("d/00003.bmp", 16)), 1u) << result.err;
    // The file of maps 1 and 9 is noted once, under the name of the map that read it first (with
    // one job at a time, in path order).
    const std::size_t first = count_of(lines, note_of("d/00001.bmp", 8));
    const std::size_t second = count_of(lines, note_of("d/00009.bmp", 8));
    if (linked) {
      EXPECT_EQ(first + second, 1u) << result.err;
      if (std::string(jobs) == "1") {
        EXPECT_EQ(first, 1u) << result.err;
      }
    } else {
      EXPECT_EQ(first, 1u) << result.err;
      EXPECT_EQ(second, 1u) << result.err;
    }
    EXPECT_EQ(lines.size(), linked ? 2u : 3u) << "the notes alone, no summary: " << result.err;
    const std::vector<json> report = report_lines(dir / "r.json");
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report_of(report, "d/00001.bmp")["notes"], json({note_of("d/00001.bmp", 8)}));
    EXPECT_EQ(report_of(report, "d/00003.bmp")["notes"], json({note_of("d/00003.bmp", 16)}));
    EXPECT_EQ(report_of(report, "d/00005.bmp")["notes"], json::array());
    EXPECT_EQ(report_of(report, "d/00007.bmp")["notes"], json::array());
    EXPECT_EQ(report_of(report, "d/00009.bmp")["notes"], json({note_of("d/00009.bmp", 8)}));
  }

  // tilejoin2: a note for each atlas of the map, the one that two maps read printed once; none
  // for 32-bit ones.
  const RunResult grid = tilebatch({"tilejoin2", "-j", "2", "--report", "s.json", "g"}, dir.path());
  EXPECT_EQ(grid.exit_code, 0) << grid.err;
  const std::vector<std::string> lines = lines_of(grid.err);
  EXPECT_EQ(lines.size(), 4u) << grid.err;
  for (const char* atlas : {"g/00001.bmp", "g/00002.bmp", "g/00003.bmp"}) {
    EXPECT_EQ(count_of(lines, note_of(atlas, 16)), 1u) << grid.err;
  }
  const std::vector<json> report = report_lines(dir / "s.json");
  EXPECT_EQ(report_of(report, "g/00003.dat")["notes"], json({note_of("g/00001.bmp", 16), note_of("g/00002.bmp", 16)}));
  EXPECT_EQ(report_of(report, "g/00004.dat")["notes"], json({note_of("g/00002.bmp", 16), note_of("g/00003.bmp", 16)}));
  EXPECT_EQ(report_of(report, "g/00006.dat")["notes"], json::array());

  // The pictures stay the programs': tilejoin writes the same bytes from the 8-bit atlas.
  TempDir program_dir;
  for (const char* name : {"00001.bmp", "00002"}) fs::copy_file(dir / "d" / name, program_dir / name);
  const RunResult program = testing_support::run_program(testing_support::tilejoin_exe(), {"00001.bmp", "auto"},
                                                         program_dir.path());
  ASSERT_EQ(program.exit_code, 0) << program.err;
  for (const char* name : {"00001+000.bmp", "00001+001.bmp"}) {
    EXPECT_EQ(read_file(dir / "d" / name), read_file(program_dir / name)) << name;
  }
}

}  // namespace
