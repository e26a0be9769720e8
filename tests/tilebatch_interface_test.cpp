// tilebatch as a person meets it: the help's examples, the messages of a command line that is
// wrong (a misspelt option or subcommand named with the closest valid one), -q, and the report on
// standard output. The built program runs on maps generated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tilebatch;
using testing_support::write_file;

constexpr char run_with_help[] = "Run with --help for more information.\n";

// A tilejoin map numbered n: an atlas of 2 x 1 tiles of 32 pixels at `bit_count` bits and a layer
// table of one layer.
void add_map(const fs::path& dir, long n, std::uint16_t bit_count = 32) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(2 * 32, 32, bit_count));
  write_file(dir / numbered(n + 1, ""), testing_support::encode_layer_table({{0, 0, 2, 1, {0, 0, 1, 0}}}));
}

// Maps of every kind a run tells about: d/00001.bmp converts, d/00003.bmp (an 8-bit atlas) converts
// with a note, d/00005.bmp fails (its layer table cut short), d/00101.bmp has no partner file.
void add_maps(const fs::path& dir) {
  add_map(dir / "d", 1);
  add_map(dir / "d", 3, 8);
  add_map(dir / "d", 5);
  write_file(dir / "d/00006", {1, 0});
  write_file(dir / "d/00101.bmp", testing_support::make_atlas(32, 32, 32));
}

std::string read_text(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = testing_support::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&part](const std::string& line) { return contains(line, part); }));
}

// ---------------------------------------------------------------------------------------------
// A command line that is wrong: one message in the user's words, the usual tail, status 2.

TEST(TilebatchCommandLine, MistakesAreNamedWithTheClosestValidWord) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Options, misspelt: a letter left out, one too many, two swapped, begun only, one dash.
      {{"tilejoin", "--recursiv", "d"}, "tilebatch: unknown option --recursiv; did you mean --recursive?"},
      {{"tilejoin2", "--forcee", "d"}, "tilebatch: unknown option --forcee; did you mean --force?"},
      {{"tilejoin", "--jbos=4", "d"}, "tilebatch: unknown option --jbos; did you mean --jobs?"},
      {{"tilejoin2", "--files-frm", "list"}, "tilebatch: unknown option --files-frm; did you mean --files-from?"},
      {{"tilejoin", "--rec", "d"}, "tilebatch: unknown option --rec; did you mean --recursive?"},
      {{"tilejoin", "-recursive", "d"}, "tilebatch: unknown option -recursive; did you mean --recursive?"},
      {{"summary", "--faild", "r.json"}, "tilebatch: unknown option --faild; did you mean --failed?"},
      {{"--versoin"}, "tilebatch: unknown option --versoin; did you mean --version?"},
      // Nothing close, or an option of the other subcommand.
      {{"tilejoin", "--frobnicate", "d"}, "tilebatch: unknown option --frobnicate"},
      {{"tilejoin", "-x", "d"}, "tilebatch: unknown option -x"},
      {{"summary", "--force", "r.json"}, "tilebatch: unknown option --force"},
      {{"--recursive", "tilejoin", "d"}, "tilebatch: --recursive goes after the subcommand (tilebatch tilejoin --recursive ...)"},
      // Subcommands.
      {{"tilejon", "d"}, "tilebatch: unknown subcommand tilejon; did you mean tilejoin?"},
      {{"tilejoni2", "d"}, "tilebatch: unknown subcommand tilejoni2; did you mean tilejoin2?"},
      {{"sumary", "r.json"}, "tilebatch: unknown subcommand sumary; did you mean summary?"},
      {{"convert", "d"}, "tilebatch: unknown subcommand convert; the subcommands are tilejoin, tilejoin2, summary and gallery"},
      {{}, "tilebatch: no subcommand; give tilejoin, tilejoin2, summary or gallery"},
      // Values: as typed, and what is missing.
      {{"tilejoin", "-j", "abc", "d"}, "--jobs: 'abc' is not a decimal number from 1 to 256"},
      {{"tilejoin", "-f", "gif", "d"}, "--format: 'gif' is neither bmp nor png"},
      {{"tilejoin2", "d", "-j"}, "tilebatch: --jobs needs a value (N)"},
      {{"tilejoin", "d", "--shard"}, "tilebatch: --shard needs a value (K/N|auto)"},
      {{"tilejoin"}, "tilebatch: tilejoin needs maps or directories (PATH ...), or --files-from"},
      {{"summary"}, "tilebatch: summary needs the reports of the shares (REPORT ...)"},
      {{"tilejoin", "-n", "--report", "-", "d"},
       "tilebatch: --report - writes the report on standard output, where -n writes its jobs: give --report a file"},
  };
  TempDir dir;
  add_map(dir / "d", 1);
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    const RunResult result = tilebatch(c.args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, c.message + "\n" + run_with_help) << shown;
  }
  // Nothing ran.
  EXPECT_FALSE(fs::exists(dir / "d/00001+000.bmp"));
}

// Each help ends with examples, each of which the parser takes, and the naming rules.
TEST(TilebatchCommandLine, EachHelpEndsWithExamplesThatParseAndTheNamingRule) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rules;  // the start of each naming sentence the help must end with
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Naming (tilejoin): ", "Naming (tilejoin2): "}},
      {{"tilejoin", "--help"}, {"Naming (tilejoin): "}},
      {{"tilejoin2", "-h"}, {"Naming (tilejoin2): "}},
      {{"summary", "--help"}, {"The reports are those that --report writes"}},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args[0] + " " + c.args.back();
    TempDir dir;
    const RunResult help = tilebatch(c.args, dir.path());
    EXPECT_EQ(help.exit_code, 0) << shown;
    const std::vector<std::string> lines = lines_of(help.out);
    const auto examples = std::find(lines.begin(), lines.end(), "Examples:");
    ASSERT_NE(examples, lines.end()) << help.out;
    std::vector<std::string> commands;
    for (auto it = examples + 1; it != lines.end() && !it->empty(); ++it) {
      if (it->starts_with("  tilebatch ")) commands.push_back(it->substr(2, it->find("  ", 2) - 2));
    }
    EXPECT_GE(commands.size(), 3u) << help.out;
    EXPECT_LE(commands.size(), 4u) << help.out;
    // The last lines are the naming sentences, one a line, each ending with a full stop.
    ASSERT_GE(lines.size(), c.rules.size());
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      const std::string& line = lines[lines.size() - c.rules.size() + i];
      EXPECT_TRUE(line.starts_with(c.rules[i])) << line;
      EXPECT_TRUE(line.ends_with(".")) << line;
    }
    // Each example's tilebatch command (before any pipe) gets past the parser: whatever it then
    // finds (no data here), it is no usage error.
    for (const std::string& command : commands) {
      std::istringstream words(command.substr(0, command.find(" |")));
      std::vector<std::string> args;
      for (std::string word; words >> word;) args.push_back(word);
      args.erase(args.begin());
      const RunResult run = tilebatch(args, dir.path());
      EXPECT_FALSE(contains(run.err, run_with_help)) << command << "\n" << run.err;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// -q: no summary, each failure line once as its map fails, the notes kept.

TEST(TilebatchQuiet, FailuresOnceAndNotesNoSummary) {
  TempDir dir;
  add_maps(dir.path());
  const std::string failure = "d/00006: Invalid layer table";
  const std::string note = "d/00003.bmp: note: a 8-bit atlas";
  // Without -q: the failure as it happens and after the summary.
  const RunResult loud = tilebatch({"tilejoin", "d"}, dir.path());
  EXPECT_EQ(loud.exit_code, 1) << loud.err;
  const std::vector<std::string> all = lines_of(loud.err);
  EXPECT_EQ(count_of(all, failure), 2u) << loud.err;
  EXPECT_EQ(count_of(all, "tilebatch: 2 maps converted, 0 up to date, 1 failed"), 1u) << loud.err;
  for (const char* flag : {"-q", "--quiet"}) {
    const RunResult quiet = tilebatch({"tilejoin", flag, "--force", "--report", "r.json", "d"}, dir.path());
    EXPECT_EQ(quiet.exit_code, 1) << quiet.err;
    const std::vector<std::string> lines = lines_of(quiet.err);
    ASSERT_EQ(lines.size(), 2u) << flag << ": the failure and the note alone:\n" << quiet.err;
    EXPECT_EQ(count_of(lines, failure), 1u) << quiet.err;
    EXPECT_EQ(count_of(lines, note), 1u) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    // The run is the same: the report has every map.
    EXPECT_EQ(testing_support::json_lines(read_text(dir / "r.json")).size(), 4u);
  }
}

// ---------------------------------------------------------------------------------------------
// --report -: the report on standard output, the summary and the messages on standard error.

TEST(TilebatchReportOnStandardOutput, HasTheLinesAFileWouldHave) {
  TempDir dir;
  add_maps(dir.path());
  const RunResult file = tilebatch({"tilejoin", "--report", "r.json", "d"}, dir.path());
  const RunResult out = tilebatch({"tilejoin", "--force", "--report", "-", "d"}, dir.path());
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_FALSE(fs::exists(dir / "-"));
  const std::vector<std::string> lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 6u) << out.out;
  EXPECT_TRUE(json::parse(lines.front()).contains("plan")) << lines.front();
  EXPECT_TRUE(json::parse(lines.back()).contains("end")) << lines.back();
  // The map lines as in a file, the times aside.
  const auto without_times = [](std::vector<json> report) {
    std::set<std::string> texts;
    for (json& line : report) {
      line.erase("seconds");
      texts.insert(line.dump());
    }
    return texts;
  };
  EXPECT_EQ(without_times(testing_support::json_lines(out.out)),
            without_times(testing_support::json_lines(read_text(dir / "r.json"))));
  // Standard error holds what it holds with a file: the failure twice, the note, the summary.
  EXPECT_FALSE(contains(out.err, "{\"")) << out.err;
  EXPECT_TRUE(contains(out.err, "tilebatch: 2 maps converted, 0 up to date, 1 failed")) << out.err;
  EXPECT_EQ(count_of(lines_of(out.err), "d/00006: Invalid layer table"), 2u) << out.err;
}

}  // namespace
