// End-to-end tests of the report's plan and end lines and job fields, and of tilebatch summary
// over the reports of a split: its counts, the shares missing or incomplete, plans that differ,
// a data set that changed, superseded reports, files that are no reports, and --failed fed back.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::lines_of;
using testing_support::numbered;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_of;
using testing_support::tilebatch;
using testing_support::two_layer_table;
using testing_support::write_file;

void write_text(const fs::path& path, const std::string& text) { write_file(path, {text.begin(), text.end()}); }

// Every line of a report parsed, plan and end lines too.
std::vector<json> all_lines(const fs::path& path) {
  std::vector<json> lines;
  for (const std::string& line : lines_of(text_of(path))) {
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
  }
  return lines;
}

// A tilejoin map numbered n in `dir`: atlas NNNNN.bmp and its layer table NNNNN+1, which is
// broken (too short for its layers: the map fails) when `broken`, and missing (the atlas is
// passed over in a folder) when `table` is false.
void add_map(const fs::path& dir, long n, bool broken = false, bool table = true) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(2 * 32, 32));
  if (!table) return;
  std::vector<std::uint8_t> cells = two_layer_table();
  if (broken) cells.resize(20);
  write_file(dir / numbered(n + 1, ""), cells);
}

// FNV-1a 64 over the keys sorted bytewise, each followed by a newline, in hexadecimal.
std::string digest_of(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::uint64_t hash = 14695981039346656037ULL;
  for (const std::string& key : keys) {
    for (const char c : key + "\n") {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Runs shares 1 to n of `args` (the subcommand first, the paths last), share k's report r<k>.json
// (or r<k><suffix>.json); each run must end with `status` (any for -1).
void run_split(const fs::path& dir, std::uint32_t n, std::vector<std::string> args, const std::string& suffix = "",
               int status = 0) {
  for (std::uint32_t k = 1; k <= n; ++k) {
    std::vector<std::string> share = args;
    share.insert(share.begin() + 1, {"-q", "--shard", std::to_string(k) + "/" + std::to_string(n), "--report",
                                     tilekit::format_string("r%u%s.json", k, suffix.c_str())});
    const RunResult result = tilebatch(share, dir);
    if (status >= 0) {
      EXPECT_EQ(result.exit_code, status) << k << "/" << n << "\n" << result.err;
    }
  }
}

RunResult summary(const std::vector<std::string>& reports, const fs::path& dir, bool failed = false) {
  std::vector<std::string> args{"summary"};
  if (failed) args.push_back("--failed");
  args.insert(args.end(), reports.begin(), reports.end());
  return tilebatch(args, dir);
}

// The share (from 1) of the split's reports r1.json ... r<n>.json with the most map lines.
std::uint32_t fullest_share(const fs::path& dir, std::uint32_t n) {
  std::uint32_t fullest = 1;
  std::size_t most = 0;
  for (std::uint32_t k = 1; k <= n; ++k) {
    const std::size_t maps = testing_support::json_lines(text_of(dir / tilekit::format_string("r%u.json", k))).size();
    if (maps > most) {
      most = maps;
      fullest = k;
    }
  }
  return fullest;
}

// ---------------------------------------------------------------------------------------------
// The report's plan and end lines, and its job fields.

TEST(TilebatchSummaryReport, PlanFirstEndLastAndEachJobsLineItsDryRunLine) {
  TempDir dir;
  for (long n = 1; n <= 15; n += 2) add_map(dir / "d", n);
  add_map(dir / "d/sub", 21);
  add_map(dir / "d", 31, true);           // fails
  add_map(dir / "d", 41, false, false);   // passed over
  add_map(dir / "e", 51);                 // a file argument: its key as written
  fs::create_directories(dir / "out");
  const std::vector<std::string> options{"-m", "0,01", "-o", "out", "-r", "--force", "-j", "2", "-q"};
  const std::vector<std::string> paths{"d", "e/00051.bmp"};
  const RunResult version = tilebatch({"--version"}, dir.path());
  ASSERT_EQ(version.out.rfind("tilebatch ", 0), 0u) << version.out;

  std::vector<std::string> keys{"00031.bmp", "e/00051.bmp", "sub/00021.bmp"};
  for (long n = 1; n <= 15; n += 2) keys.push_back(numbered(n, ".bmp"));
  std::uint64_t jobs_seen = 0;
  std::uint64_t passed_seen = 0;
  for (const char* share : {"1/2", "2/2"}) {
    SCOPED_TRACE(share);
    std::vector<std::string> args{"tilejoin", "--shard", share, "--report", "r.json"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult result = tilebatch(args, dir.path());
    const std::vector<json> lines = all_lines(dir / "r.json");
    ASSERT_GE(lines.size(), 2u) << result.err;

    const json& plan = lines.front()["plan"];
    std::vector<std::string> fields;
    for (const auto& item : plan.items()) fields.push_back(item.key());
    // (nlohmann::json lists its fields sorted)
    EXPECT_EQ(fields, (std::vector<std::string>{"digest", "force", "format", "found", "jobs", "merge", "output",
                                                "recursive", "share", "shares", "started", "subcommand", "version"}));
    EXPECT_EQ("tilebatch " + plan["version"].get<std::string>() + "\n", version.out);
    EXPECT_EQ(plan["subcommand"], "tilejoin");
    EXPECT_EQ(plan["merge"], json({0, 1}));
    EXPECT_EQ(plan["format"], "bmp");
    EXPECT_EQ(plan["output"], "out");
    EXPECT_EQ(plan["recursive"], true);
    EXPECT_EQ(plan["force"], true);
    EXPECT_EQ(plan["share"], share[0] - '0');
    EXPECT_EQ(plan["shares"], 2);
    EXPECT_EQ(plan["found"], keys.size());
    EXPECT_EQ(plan["digest"], digest_of(keys));
    EXPECT_TRUE(std::regex_match(plan["started"].get<std::string>(),
                                 std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z)")))
        << plan["started"];

    // The map lines: each job's `job` is its -n line; a file passed over has none.
    std::vector<std::string> job_fields;
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t pictures = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const json& line = lines[i];
      ASSERT_TRUE(line.contains("map")) << line.dump();
      ++counts[line["status"]];
      pictures += line["pictures"].size();
      bytes += line["bytes"].get<std::uint64_t>();
      if (line["status"] == "passed over") {
        EXPECT_FALSE(line.contains("job")) << line.dump();
      } else {
        job_fields.push_back(line["job"]);
      }
    }
    EXPECT_EQ(plan["jobs"], job_fields.size());
    jobs_seen += job_fields.size();
    passed_seen += counts["passed over"];
    std::vector<std::string> dry_args{"tilejoin", "-n", "--shard", share};
    dry_args.insert(dry_args.end(), options.begin(), options.end());
    dry_args.insert(dry_args.end(), paths.begin(), paths.end());
    const RunResult dry = tilebatch(dry_args, dir.path());
    std::vector<std::string> dry_lines = lines_of(dry.out);
    std::sort(job_fields.begin(), job_fields.end());
    std::sort(dry_lines.begin(), dry_lines.end());
    EXPECT_EQ(job_fields, dry_lines);

    const json& end = lines.back()["end"];
    ASSERT_TRUE(end.is_object()) << lines.back().dump();
    fields.clear();
    for (const auto& item : end.items()) fields.push_back(item.key());
    EXPECT_EQ(fields, (std::vector<std::string>{"bytes", "converted", "failed", "interrupted", "passed over",
                                                "pictures", "seconds", "up to date"}));
    for (const char* status : {"converted", "up to date", "failed", "interrupted", "passed over"}) {
      EXPECT_EQ(end[status], counts[status]) << status;
    }
    EXPECT_EQ(end["pictures"], pictures);
    EXPECT_EQ(end["bytes"], bytes);
    EXPECT_TRUE(end["seconds"].is_number() && end["seconds"] >= 0);
  }
  EXPECT_EQ(jobs_seen, keys.size());
  EXPECT_EQ(passed_seen, 1u);

  // No job found, and a share that holds none: a plan and an end line all the same.
  TempDir empty;
  add_map(empty / "d", 41, false, false);
  const RunResult nothing = tilebatch({"tilejoin", "--report", "r.json", "d"}, empty.path());
  EXPECT_EQ(nothing.exit_code, 1);
  std::vector<json> lines = all_lines(empty / "r.json");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["plan"]["found"], 0);
  EXPECT_EQ(lines[0]["plan"]["jobs"], 0);
  EXPECT_EQ(lines[0]["plan"]["digest"], digest_of({}));
  EXPECT_EQ(lines[1]["status"], "passed over");
  EXPECT_EQ(lines[2]["end"]["passed over"], 1);
  EXPECT_EQ(lines[2]["end"]["converted"], 0);
  add_map(empty / "d", 51);
  const RunResult no_job = tilebatch({"tilejoin", "--shard", "2/3", "--report", "r.json", "d"}, empty.path());
  EXPECT_EQ(no_job.exit_code, 0) << no_job.err;  // 00051.bmp is share 3's
  lines = all_lines(empty / "r.json");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["plan"]["found"], 1);
  EXPECT_EQ(lines[0]["plan"]["jobs"], 0);
  EXPECT_EQ(lines[0]["plan"]["digest"], digest_of({"00051.bmp"}));
  EXPECT_TRUE(lines[1]["end"].is_object());
}

// ---------------------------------------------------------------------------------------------
// Stopped and killed runs (POSIX: signals; the fault library names the temporary files, so that
// a picture in flight can be seen).

#ifdef __linux__

using testing_support::picture_in_flight;
using testing_support::wait_for_end;

// Starts tilebatch in `dir` (standard error into dir/stderr) with the fault library making the
// pictures' temporary files named.
pid_t start_tilebatch(const std::vector<std::string>& args, const fs::path& dir) {
  testing_support::BackgroundRun run;
  run.env = {std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY, "FAULT_NO_TMPFILE=1"};
  run.no_core = true;
  return testing_support::start_in_background(args, dir, run);
}

TEST(TilebatchSummaryReport, AStopWritesTheEndLineWithTheInterruptedMapsAKillNone) {
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGKILL");
    TempDir dir;
    // A map whose first picture (about 160 MB) takes a while, and a small one.
    fs::create_directories(dir / "d");
    write_file(dir / "d/00001.bmp", testing_support::make_atlas(4 * 32, 2 * 32));
    write_file(dir / "d/00002", testing_support::encode_layer_table(
                                    {testing_support::tiled_layer(0, 0, 200, 200, 4, 2, 1, 0),
                                     testing_support::tiled_layer(1, 1, 3, 2, 4, 2, 3, 0)}));
    add_map(dir / "d", 11);
    const pid_t child = start_tilebatch({"tilejoin", "-j", "1", "--report", "r.json", "d"}, dir.path());
    ASSERT_TRUE(picture_in_flight(child, dir.path()));
    ::kill(child, signal_number);
    const int status = wait_for_end(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    const std::vector<json> lines = all_lines(dir / "r.json");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0]["plan"]["jobs"], 2);
    const RunResult summed = summary({"r.json"}, dir.path());
    EXPECT_EQ(summed.exit_code, 1) << summed.out << summed.err;
    if (signal_number == SIGTERM) {
      ASSERT_EQ(lines.size(), 3u) << text_of(dir / "r.json");
      EXPECT_EQ(lines[1]["status"], "interrupted");
      const json& end = lines[2]["end"];
      ASSERT_TRUE(end.is_object()) << lines[2].dump();
      EXPECT_EQ(end["interrupted"], 1);
      EXPECT_EQ(end["converted"], 0);
      EXPECT_EQ(summed.out,
                "tilebatch: 0 maps converted, 0 up to date, 0 failed, 1 interrupted; 0 pictures, 0 bytes (0 B) in 1 "
                "of 1 share\n"
                "tilebatch: share 1 of 1 is incomplete (r.json): 1 interrupted, 1 of 2 maps\n");
      // The interrupted job is one to run again.
      const RunResult failed = summary({"r.json"}, dir.path(), true);
      EXPECT_EQ(failed.exit_code, 1);
      EXPECT_EQ(failed.out, "d/00001.bmp\td/00002\n");
      EXPECT_EQ(failed.err, summed.out);
    } else {
      ASSERT_EQ(lines.size(), 1u) << text_of(dir / "r.json");
      EXPECT_EQ(summed.out,
                "tilebatch: 0 maps converted, 0 up to date, 0 failed; 0 pictures, 0 bytes (0 B) in 1 of 1 share\n"
                "tilebatch: share 1 of 1 is incomplete (r.json): no end line, 0 of 2 maps\n");
    }
  }
}

// Waits (at most a minute) until the report at `path` holds `count` lines; false when the child
// ended first.
bool report_lines(pid_t child, const fs::path& path, std::size_t count) {
  for (int i = 0; i < 300000; ++i) {
    std::error_code error;
    if (fs::exists(path, error) && lines_of(text_of(path)).size() >= count) return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ADD_FAILURE() << "tilebatch ended before its report held " << count << " lines, status " << status;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ADD_FAILURE() << "the report held fewer than " << count << " lines after a minute";
  return false;
}

TEST(TilebatchSummary, FailedAndInterruptedJobsOfASplitRunAgainFromTheirFailedList) {
  TempDir dir;
  for (long n = 1; n <= 15; n += 2) add_map(dir / "d", n);
  add_map(dir / "d", 21, true);
  add_map(dir / "d", 23, true);
  // A listed map whose layer table no rule would find (broken too), and a file argument with a
  // tab in its name whose table is missing: their lines must keep the partner and the escape.
  fs::create_directories(dir / "e");
  write_file(dir / "e/atlas.bmp", testing_support::make_atlas(2 * 32, 32));
  std::vector<std::uint8_t> short_table = two_layer_table();
  short_table.resize(20);
  write_file(dir / "e/table", short_table);
  write_text(dir / "list", "e/atlas.bmp\te/table\n");
  write_file(dir / "d/00051\tx.bmp", testing_support::make_atlas(2 * 32, 32));
  // A map whose first picture (about 160 MB) takes a while: its share is stopped while it is
  // written. Its key, 00001.bmp, is d/00001.bmp's too, so that its share holds other maps, which
  // run before it (the jobs run sorted by path, one at a time).
  fs::create_directories(dir / "z");
  write_file(dir / "z/00001.bmp", testing_support::make_atlas(4 * 32, 2 * 32));
  write_file(dir / "z/00002", testing_support::encode_layer_table(
                                  {testing_support::tiled_layer(0, 0, 200, 200, 4, 2, 1, 0),
                                   testing_support::tiled_layer(1, 1, 3, 2, 4, 2, 3, 0)}));
  const std::vector<std::string> paths{"--files-from", "list", "d", "z", "d/00051\tx.bmp"};

  // The share of the big map, from the shares' dry runs.
  std::uint32_t stopped = 0;
  std::size_t stopped_jobs = 0;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::vector<std::string> args{"tilejoin", "-n", "--shard", std::to_string(k) + "/3"};
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult dry = tilebatch(args, dir.path());
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    const std::vector<std::string> lines = lines_of(dry.out);
    if (std::find(lines.begin(), lines.end(), "z/00001.bmp\tz/00002") != lines.end()) {
      stopped = k;
      stopped_jobs = lines.size();
      EXPECT_EQ(lines.back(), "z/00001.bmp\tz/00002") << dry.out;
    }
  }
  ASSERT_NE(stopped, 0u);
  ASSERT_GE(stopped_jobs, 2u);
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::vector<std::string> args{"tilejoin", "-q", "-j", "1", "--shard", std::to_string(k) + "/3", "--report",
                                  tilekit::format_string("r%u.json", k)};
    args.insert(args.end(), paths.begin(), paths.end());
    if (k != stopped) {
      tilebatch(args, dir.path());
      continue;
    }
    // Stopped once the share's other maps have their lines (the plan, then theirs) and the big
    // map's picture is being written.
    const pid_t child = start_tilebatch(args, dir.path());
    ASSERT_TRUE(report_lines(child, dir / tilekit::format_string("r%u.json", k), stopped_jobs));
    ASSERT_TRUE(picture_in_flight(child, dir.path()));
    ::kill(child, SIGTERM);
    const int status = wait_for_end(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  }
  const std::vector<std::string> reports{"r1.json", "r2.json", "r3.json"};
  const RunResult result = summary(reports, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_TRUE(contains(result.out, tilekit::format_string("\ntilebatch: share %u of 3 is incomplete (r%u.json): 1 "
                                                          "interrupted\n4 maps failed:\n",
                                                          stopped, stopped)))
      << result.out;

  // --failed lists the four failed jobs and the interrupted one as -n writes them.
  const RunResult failed = summary(reports, dir.path(), true);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, result.out);
  std::vector<std::string> expected{"d/00021.bmp\td/00022", "d/00023.bmp\td/00024", "d/00051\\tx.bmp\td/00052",
                                    "e/atlas.bmp\te/table", "z/00001.bmp\tz/00002"};
  std::vector<std::string> listed = lines_of(failed.out);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected) << failed.out;
  write_text(dir / "rerun.txt", failed.out);

  // The broken maps mended (the big map made small: only its job matters here), the list run:
  // its report holds exactly those jobs, each converted from the partners its line names.
  write_file(dir / "d/00022", two_layer_table());
  write_file(dir / "d/00024", two_layer_table());
  write_file(dir / "d/00052", two_layer_table());
  write_file(dir / "e/table", two_layer_table());
  write_file(dir / "z/00002", two_layer_table());
  const RunResult rerun =
      tilebatch({"tilejoin", "-q", "--files-from", "rerun.txt", "--report", "rerun.json"}, dir.path());
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  std::vector<std::string> jobs;
  for (const json& line : testing_support::json_lines(text_of(dir / "rerun.json"))) {
    jobs.push_back(line.value("job", ""));
    EXPECT_EQ(line["status"], "converted") << line.dump();
    EXPECT_EQ(line["pictures"].size(), 2u) << line.dump();
  }
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, expected);
  EXPECT_TRUE(fs::exists(dir / "e/atlas+001.bmp"));
  EXPECT_TRUE(fs::exists(dir / "d/00051\tx+001.bmp"));
  const RunResult after = summary({"rerun.json"}, dir.path());
  EXPECT_EQ(after.exit_code, 0) << after.out;
}

#endif

// ---------------------------------------------------------------------------------------------
// The summary of a split.

// The first line of a summary, as summary prints it.
std::string counts_line(std::uint64_t converted, std::uint64_t up_to_date, std::uint64_t failed,
                        std::uint64_t pictures, std::uint64_t bytes, std::uint64_t shares_counted,
                        std::uint64_t shares) {
  return tilekit::format_string("tilebatch: %llu map%s converted, %llu up to date, %llu failed; %llu picture%s, "
                                "%llu bytes (%.1f KiB) in %llu of %llu share%s\n",
                                static_cast<unsigned long long>(converted), converted == 1 ? "" : "s",
                                static_cast<unsigned long long>(up_to_date), static_cast<unsigned long long>(failed),
                                static_cast<unsigned long long>(pictures), pictures == 1 ? "" : "s",
                                static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / 1024,
                                static_cast<unsigned long long>(shares_counted),
                                static_cast<unsigned long long>(shares), shares == 1 ? "" : "s");
}

// The bytes of the pictures of a map as add_map makes it (both pictures of its two layers).
std::uint64_t map_bytes(const fs::path& dir, long n) {
  return fs::file_size(dir / numbered(n, "+000.bmp")) + fs::file_size(dir / numbered(n, "+001.bmp"));
}

TEST(TilebatchSummary, ACompleteSplitAddsUpAndExitsZero) {
  TempDir dir;
  for (long n = 1; n <= 11; n += 2) add_map(dir / "d", n);
  add_map(dir / "d", 41, false, false);  // passed over: counted, no failure
  run_split(dir.path(), 3, {"tilejoin", "d"});
  std::uint64_t bytes = 0;
  for (long n = 1; n <= 11; n += 2) bytes += map_bytes(dir / "d", n);
  const RunResult result = summary({"r1.json", "r2.json", "r3.json"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, counts_line(6, 0, 0, 12, bytes, 3, 3) + "tilebatch: 1 passed over (no partner files): d/00041.bmp\n");
  EXPECT_EQ(result.err, "");
  // Reports in any order; --failed lists nothing and prints the summary on standard error.
  const RunResult failed = summary({"r3.json", "r1.json", "r2.json"}, dir.path(), true);
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, result.out);

  // Run again: the maps are up to date, and these newer reports supersede the first ones.
  run_split(dir.path(), 3, {"tilejoin", "d"}, "b");
  const RunResult again = summary({"r1.json", "r2.json", "r3.json", "r1b.json", "r2b.json", "r3b.json"}, dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out,
            "tilebatch: 0 maps converted, 6 up to date, 0 failed; 0 pictures, 0 bytes (0 B) in 3 of 3 shares\n"
            "tilebatch: 1 passed over (no partner files): d/00041.bmp\n"
            "tilebatch: share 1 of 3: r1.json is superseded by r1b.json\n"
            "tilebatch: share 2 of 3: r2.json is superseded by r2b.json\n"
            "tilebatch: share 3 of 3: r3.json is superseded by r3b.json\n");
}

// How a case changes the reports of a complete split of 3 shares before summary reads them.
struct SplitCase {
  const char* what;
  std::vector<std::string> reports;  // given to summary
  std::string lines;                 // the lines that follow the counts and the passed-over line
};

TEST(TilebatchSummary, WhatDoesNotAddUpIsNamedByShareAndFails) {
  TempDir dir;
  for (long n = 1; n <= 11; n += 2) add_map(dir / "d", n);
  run_split(dir.path(), 3, {"tilejoin", "d"});
  const std::uint32_t k = fullest_share(dir.path(), 3);
  const std::string share = tilekit::format_string("share %u of 3", k);
  const std::string report = tilekit::format_string("r%u.json", k);
  const std::vector<std::string> lines = lines_of(text_of(dir / report));
  ASSERT_GE(lines.size(), 3u);  // plan, a map, end
  const std::uint64_t maps = lines.size() - 2;
  std::string text;
  // No end line; a map line fewer; the end line cut short by a full disk.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i] + "\n";
  write_text(dir / "no-end.json", text);
  text.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 1) text += lines[i] + "\n";
  }
  write_text(dir / "fewer.json", text);
  text.clear();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i] + "\n";
  write_text(dir / "cut.json", text + lines.back().substr(0, 10));
  write_text(dir / "empty.json", "");
  // A share run with other options, and a share of another split.
  const RunResult merged = tilebatch({"tilejoin", "-q", "-m", "0,1", "--shard", std::to_string(k) + "/3", "--report",
                                      "merged.json", "d"}, dir.path());
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  const RunResult halves = tilebatch({"tilejoin", "-q", "--shard", "1/2", "--report", "half.json", "d"}, dir.path());
  EXPECT_EQ(halves.exit_code, 0) << halves.err;

  std::vector<std::string> others;  // the split's other reports
  for (std::uint32_t s = 1; s <= 3; ++s) {
    if (s != k) others.push_back(tilekit::format_string("r%u.json", s));
  }
  const auto with = [&others](const std::string& one) {
    std::vector<std::string> all = others;
    all.push_back(one);
    return all;
  };
  std::vector<std::string> all_three = with(report);
  const std::string missing = k == 1 ? "share 1 of 3 has" : k == 2 ? "share 2 of 3 has" : "share 3 of 3 has";
  const std::string maps_text = std::to_string(maps) + (maps == 1 ? " map" : " maps");
  const std::vector<SplitCase> cases = {
      {"a share missing", others, "tilebatch: " + missing + " no report\n"},
      {"two shares missing", {others[0]},
       "tilebatch: shares " +
           (others[0] == "r1.json" ? std::string("2-3") : others[0] == "r2.json" ? "1 and 3" : "1-2") +
           " of 3 have no report\n"},
      {"no end line", with("no-end.json"), "tilebatch: " + share + " is incomplete (no-end.json): no end line\n"},
      {"a map line fewer", with("fewer.json"),
       "tilebatch: " + share + " is incomplete (fewer.json): " + std::to_string(maps - 1) + " of " + maps_text + "\n"},
      {"a cut last line", with("cut.json"),
       "tilebatch: " + share + " is incomplete (cut.json): a cut last line, no end line\n"},
      {"an empty report", with("empty.json"),
       "tilebatch: empty.json ends before its plan does: not counted\ntilebatch: " + missing + " no report\n"},
      {"other options", with("merged.json"),
       "tilebatch: the plans differ: merged.json (" + share + ") has -m 0,1; " + others[0] + " (share " +
           others[0].substr(1, 1) + " of 3) has no -m\n"},
      {"another split", {others[0], others[1], report, "half.json"},
       "tilebatch: the plans differ: half.json (share 1 of 2) has --shard 1/2; " + others[0] + " (share " +
           others[0].substr(1, 1) + " of 3) has --shard " + others[0].substr(1, 1) +
           "/3\ntilebatch: half.json is share 1 of 2, of another split: not counted\n"},
  };
  for (const SplitCase& c : cases) {
    const RunResult result = summary(c.reports, dir.path());
    EXPECT_EQ(result.exit_code, 1) << c.what << "\n" << result.out << result.err;
    const std::string out = result.out.substr(result.out.find('\n') + 1);
    EXPECT_EQ(out, c.lines) << c.what << "\n" << result.out;
    EXPECT_EQ(result.err, "") << c.what;
  }
  // The complete report of a share counts over a newer incomplete one, which is superseded.
  const RunResult newer = summary(with(report), dir.path());
  EXPECT_EQ(newer.exit_code, 0) << newer.out;
  write_text(dir / "rerun.json", text_of(dir / "no-end.json"));
  std::string rerun = text_of(dir / "rerun.json");
  const std::size_t started = rerun.find("\"started\":\"") + 11;
  rerun.replace(started, 4, "2999");  // started later than any run of the test
  write_text(dir / "rerun.json", rerun);
  const RunResult superseded = summary(with("rerun.json"), dir.path());
  EXPECT_EQ(superseded.exit_code, 1) << superseded.out;  // that share has a report no more complete
  EXPECT_EQ(superseded.out.substr(superseded.out.find('\n') + 1),
            "tilebatch: " + share + " is incomplete (rerun.json): no end line\n");
  all_three.push_back("rerun.json");
  const RunResult both = summary(all_three, dir.path());
  EXPECT_EQ(both.exit_code, 0) << both.out;
  EXPECT_EQ(both.out.substr(both.out.find('\n') + 1),
            "tilebatch: " + share + ": rerun.json is superseded by " + report + "\n");
  EXPECT_EQ(both.out.substr(0, both.out.find('\n') + 1), newer.out);
}

// A share written under a folder of its own (-o) is no other plan: the split adds up, and the
// summary says where each share's pictures are.
TEST(TilebatchSummary, SharesWrittenToOtherPlacesAddUpAndAreNamed) {
  TempDir dir;
  for (long n = 1; n <= 11; n += 2) add_map(dir / "d", n);
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::vector<std::string> args = {"tilejoin", "-q", "--shard", std::to_string(k) + "/3", "--report",
                                     tilekit::format_string("r%u.json", k)};
    if (k == 2) args.insert(args.end(), {"-o", "out-2"});
    args.push_back("d");
    const RunResult run = tilebatch(args, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  const RunResult result = summary({"r1.json", "r2.json", "r3.json"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out.rfind("tilebatch: 6 maps converted, 0 up to date, 0 failed; ", 0), 0u) << result.out;
  EXPECT_EQ(result.out.substr(result.out.find('\n') + 1),
            "tilebatch: the shares wrote their pictures to different places: shares 1 and 3 beside the maps, share 2 "
            "under out-2\n");
}

TEST(TilebatchSummary, ADataSetThatChangedWhileTheSplitRanIsNamed) {
  // A map added between the shares' runs: they found different counts.
  TempDir added;
  for (long n = 1; n <= 19; n += 2) add_map(added / "d", n);
  const RunResult first = tilebatch({"tilejoin", "-q", "--shard", "1/2", "--report", "r1.json", "d"}, added.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  add_map(added / "d", 21);
  const RunResult second = tilebatch({"tilejoin", "-q", "--shard", "2/2", "--report", "r2.json", "d"}, added.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const RunResult counted = summary({"r1.json", "r2.json"}, added.path());
  EXPECT_EQ(counted.exit_code, 1) << counted.out;
  EXPECT_TRUE(contains(counted.out,
                       "\ntilebatch: the data set changed while the split ran: share 1 found 10 maps, share 2 found 11\n"))
      << counted.out;

  // One map renamed: the same count, other maps.
  TempDir renamed;
  for (long n = 1; n <= 19; n += 2) add_map(renamed / "d", n);
  const RunResult before = tilebatch({"tilejoin", "-q", "--shard", "1/2", "--report", "r1.json", "d"}, renamed.path());
  EXPECT_EQ(before.exit_code, 0) << before.err;
  fs::rename(renamed / "d/00019.bmp", renamed / "d/00029.bmp");
  fs::rename(renamed / "d/00020", renamed / "d/00030");
  const RunResult after = tilebatch({"tilejoin", "-q", "--shard", "2/2", "--report", "r2.json", "d"}, renamed.path());
  EXPECT_EQ(after.exit_code, 0) << after.err;
  const RunResult same_count = summary({"r1.json", "r2.json"}, renamed.path());
  EXPECT_EQ(same_count.exit_code, 1) << same_count.out;
  EXPECT_TRUE(contains(same_count.out, "\ntilebatch: the data set changed while the split ran: share 1 found other "
                                       "maps than share 2 (10 maps each)\n"))
      << same_count.out;
}

TEST(TilebatchSummary, FailedMapsAreListedFailTheSummaryAndRerunAsDryRunLines) {
  TempDir dir;
  for (long n = 1; n <= 7; n += 2) add_map(dir / "d", n);
  add_map(dir / "d", 21, true);
  add_map(dir / "d", 23, true);
  std::vector<std::string> failing{"d/00021.bmp", "d/00023.bmp"};
#ifndef _WIN32
  // A name with a tab and a byte that is not UTF-8, escaped in its -n line.
  write_file(dir / "d/00051\tx\xff.bmp", testing_support::make_atlas(2 * 32, 32));
  failing.push_back("d/00051\tx\xff.bmp");
#endif
  std::vector<std::string> args{"tilejoin", "d"};
  args.insert(args.end(), failing.begin() + 2, failing.end());
  run_split(dir.path(), 2, args, "", -1);
  const RunResult result = summary({"r1.json", "r2.json"}, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  const std::string listing = tilekit::format_string("\n%zu maps failed:\n", failing.size());
  ASSERT_TRUE(contains(result.out, listing)) << result.out;
  std::vector<std::string> listed = lines_of(result.out.substr(result.out.find(listing) + listing.size()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{"d/00021.bmp: d/00022: Invalid layer table (20 bytes cannot hold the header and 2 layer records)",
                                    "d/00023.bmp: d/00024: Invalid layer table (20 bytes cannot hold the header and 2 layer records)"};
#ifndef _WIN32
  expected.push_back("d/00051\\x09x\xef\xbf\xbd.bmp: Could not open d/00052 (No such file or directory)");
#endif
  EXPECT_EQ(listed, expected) << result.out;

  // --failed: the failed jobs' own -n lines, which a dry run over them prints too.
  const RunResult failed = summary({"r1.json", "r2.json"}, dir.path(), true);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, result.out);
  std::vector<std::string> dry_args{"tilejoin", "-n"};
  dry_args.insert(dry_args.end(), failing.begin(), failing.end());
  const RunResult dry = tilebatch(dry_args, dir.path());
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  std::vector<std::string> rerun = lines_of(failed.out);
  std::vector<std::string> dry_lines = lines_of(dry.out);
  std::sort(rerun.begin(), rerun.end());
  std::sort(dry_lines.begin(), dry_lines.end());
  EXPECT_EQ(rerun, dry_lines);
  EXPECT_EQ(rerun.size(), failing.size());
  EXPECT_EQ(failed.out.back(), '\n');
}

// ---------------------------------------------------------------------------------------------
// Files that are no reports.

struct NoReportCase {
  const char* what;
  std::string text;  // the file's text
  std::string message;
};

TEST(TilebatchSummary, AFileThatIsNoReportIsNamedWithItsLineAndExitsTwo) {
  TempDir dir;
  add_map(dir / "d", 1);
  const RunResult run = tilebatch({"tilejoin", "-q", "--report", "r.json", "d"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(text_of(dir / "r.json"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string plan = lines[0] + "\n";
  const std::string map = lines[1] + "\n";
  const std::string end = lines[2] + "\n";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
  const std::vector<NoReportCase> cases = {
      {"text", "hello\n", "x.json is no report: line 1 is not JSON"},
      {"a map line first", map + end, "x.json is no report: line 1 is no plan"},
      {"a plan without its digest", std::regex_replace(plan, std::regex(R"("digest":"[0-9a-f]+",)"), "") + map + end,
       "x.json is no report: line 1 is no plan"},
      {"a line that is not JSON", plan + map + "{\"map\":\n" + end, "x.json is no report: line 3 is not JSON"},
      {"nested deeply", plan + deep + end, "x.json is no report: line 2 is not JSON"},
      {"a line after the end line", plan + map + end + map, "x.json is no report: line 4 is no report line"},
      {"two reports in one", plan + map + plan, "x.json is no report: line 3 is no report line"},
      {"an unknown status", plan + std::regex_replace(map, std::regex("converted"), "done") + end,
       "x.json is no report: line 2 is no report line"},
      {"a job line that does not read back", plan + std::regex_replace(map, std::regex(R"(\\t)"), "\\\\q") + end,
       "x.json is no report: line 2 is no report line"},
      {"a negative byte count", plan + std::regex_replace(map, std::regex(R"("bytes":[0-9]+)"), "\"bytes\":-1") + end,
       "x.json is no report: line 2 is no report line"},
      {"a line over 1 MiB", plan + "\"" + std::string(std::size_t{1} << 20, 'a') + "\"\n" + end,
       "x.json is no report: line 2 is longer than 1 MiB"},
  };
  for (const NoReportCase& c : cases) {
    write_text(dir / "x.json", c.text);
    const RunResult result = summary({"r.json", "x.json"}, dir.path());
    EXPECT_EQ(result.exit_code, 2) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, "tilebatch: " + c.message + "\n") << c.what;
  }
  const RunResult absent = summary({"r.json", "nosuch.json"}, dir.path());
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.err, "tilebatch: Could not open nosuch.json (No such file or directory)\n");
  const RunResult no_file = summary({}, dir.path());
  EXPECT_EQ(no_file.exit_code, 2);
  EXPECT_EQ(no_file.err,
            "tilebatch: summary needs the reports of the shares (REPORT ...)\nRun with --help for more information.\n");
  // The report itself reads well.
  const RunResult good = summary({"r.json"}, dir.path());
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
}

}  // namespace
