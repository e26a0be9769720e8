// tilebatch's progress: the texts of the bar, of the lines into a log and of the search, called
// directly; and end to end (POSIX: a named pipe holds a map until the test lets it go, so that a
// run lasts as long as the test needs, however fast the machine), the lines into a log, none with
// -q, and the bar instead on a terminal.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "test_support.h"
#include "tilebatch_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using tilebatch::Tally;

Tally tally_of(std::uint64_t jobs, std::uint64_t converted, std::uint64_t up_to_date, std::uint64_t failed,
               std::uint64_t interrupted = 0) {
  Tally tally;
  tally.jobs = jobs;
  tally.converted = converted;
  tally.up_to_date = up_to_date;
  tally.failed = failed;
  tally.interrupted = interrupted;
  tally.pictures = 3 * converted;
  tally.bytes = 1000 * converted;
  return tally;
}

// The rate and the time left come from the maps that ran: maps found up to date take no time, and
// a resumed run with many of them would otherwise show a few seconds left for minutes of work.
TEST(TilebatchProgressText, LogLinesCountTheMapsThatRan) {
  struct Case {
    const char* name;
    Tally tally;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {"a resumed run: 90 up to date, 5 converted", tally_of(100, 5, 90, 0), 10,
       "tilebatch: 95 of 100 maps, 0 failed, 0.5 maps/s, 0:10 left"},
      {"failed maps ran too", tally_of(5000, 1197, 0, 3), 30,
       "tilebatch: 1200 of 5000 maps, 3 failed, 40.0 maps/s, 1:35 left"},
      {"only up-to-date maps so far", tally_of(10, 0, 4, 0), 2,
       "tilebatch: 4 of 10 maps, 0 failed, 0.0 maps/s, ? left"},
      {"interrupted maps are done, not run", tally_of(10, 2, 0, 0, 3), 4,
       "tilebatch: 5 of 10 maps, 0 failed, 0.5 maps/s, 0:10 left"},
      {"hours", tally_of(100000, 10, 0, 0), 10, "tilebatch: 10 of 100000 maps, 0 failed, 1.0 maps/s, 27:46:30 left"},
      {"beyond any clock: said long", tally_of(UINT64_MAX, 1, 0, 0), 1e6,
       "tilebatch: 1 of 18446744073709551615 maps, 0 failed, 0.0 maps/s, 8888888:53:20 left"},
      {"one map, done", tally_of(1, 1, 0, 0), 1, "tilebatch: 1 of 1 map, 0 failed, 1.0 maps/s, 0:00 left"},
      {"nothing done yet", tally_of(3, 0, 0, 0), 0, "tilebatch: 0 of 3 maps, 0 failed, 0.0 maps/s, ? left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tilebatch::progress_log_line(c.tally, c.seconds), c.line);
  }
}

// The bar shows the failed maps when there are any, and its time left comes from the maps that ran.
TEST(TilebatchProgressText, TheBarShowsFailedMapsAndTimeLeftFromTheMapsThatRan) {
  const std::string resumed = tilebatch::progress_line(tally_of(100, 5, 90, 0), 10, 120);
  EXPECT_EQ(resumed.substr(0, 1), "[") << resumed;
  EXPECT_TRUE(ts::contains(resumed, "] 95/100 maps, 15 pictures, 4.9 KiB, 500 B/s, 0:10 left")) << resumed;
  const std::string failing = tilebatch::progress_line(tally_of(10, 4, 0, 3), 7, 120);
  EXPECT_TRUE(ts::contains(failing, "] 7/10 maps, 3 failed, 12 pictures, ")) << failing;
  EXPECT_TRUE(ts::contains(failing, ", 0:03 left")) << failing;
  // On a narrow terminal the text alone, cut to the line.
  const std::string narrow = tilebatch::progress_line(tally_of(10, 4, 0, 3), 7, 30);
  EXPECT_EQ(narrow, " 7/10 maps, 3 failed, 12 pict");
}

TEST(TilebatchProgressText, TheSearchsLines) {
  EXPECT_EQ(tilebatch::looking_line(1), "tilebatch: looking: 1 map");
  EXPECT_EQ(tilebatch::looking_line(12345), "tilebatch: looking: 12345 maps");
  EXPECT_EQ(tilebatch::found_line(100000, 2.34), "tilebatch: found 100000 maps in 2.3 s");
  EXPECT_EQ(tilebatch::found_line(1, 1.04), "tilebatch: found 1 map in 1.0 s");
}

// TILEBATCH_PROGRESS_SECONDS: decimal seconds from 0.001 to 86400; anything else leaves 30 s.
TEST(TilebatchProgressText, TheIntervalOfLogLines) {
  struct Case {
    const char* setting;
    long long milliseconds;
  };
  const Case cases[] = {
      {nullptr, 30000},
      {"", 30000},
      {"0.25", 250},
      {"2", 2000},
      {".5", 500},
      {"5.", 5000},
      {"0.001", 1},
      {"0.0019", 1},
      {"86400", 86400000},
      {"0", 30000},
      {"0.0005", 30000},
      {"86400.001", 30000},
      {"99999999999999999999999", 30000},
      {"-1", 30000},
      {"+1", 30000},
      {"1e3", 30000},
      {"1,5", 30000},
      {" 1", 30000},
      {"1 ", 30000},
      {".", 30000},
      {"abc", 30000},
      {"1.2.3", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
    EXPECT_EQ(tilebatch::progress_interval(c.setting).count(), c.milliseconds);
  }
}

// A tilejoin map numbered n in `dir`: an atlas of 4 x 2 tiles and a layer table of two layers.
void add_tilejoin_map(const fs::path& dir, long n) {
  fs::create_directories(dir);
  ts::write_file(dir / ts::numbered(n, ".bmp"), ts::make_atlas(4 * 32, 2 * 32));
  ts::write_file(dir / ts::numbered(n + 1, ""),
                 ts::encode_layer_table({ts::tiled_layer(0, 0, 3, 3, 4, 2, static_cast<std::uint32_t>(n), 0),
                                         ts::tiled_layer(1, 1, 3, 2, 4, 2, 3, 0)}));
}

// Sets a variable of this process's environment, which the programs it starts inherit; removes
// it for nullptr.
void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// With lines due every millisecond, one may fall due as the last map ends: each run still ends
// once its maps are done, and every line before the summary is a progress line.
TEST(TilebatchProgressLog, RunsWithLinesDueAllTheTimeEnd) {
  const ts::TempDir dir;
  for (long n = 1; n < 8; n += 2) add_tilejoin_map(dir / "d", n);
  const std::regex line(R"(tilebatch: [0-4] of 4 maps, 0 failed, [0-9]+\.[0-9] maps/s, ([0-9]+:[0-9]{2}|\?) left)");
  set_environment("TILEBATCH_PROGRESS_SECONDS", "0.001");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const ts::RunResult result = ts::tilebatch({"tilejoin", "--force", "-j", "2", "d"}, dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines = ts::lines_of(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("tilebatch: 4 maps converted, 0 up to date, 0 failed;")) << result.err;
    lines.pop_back();
    for (const std::string& text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  set_environment("TILEBATCH_PROGRESS_SECONDS", nullptr);
}

#ifndef _WIN32
// Standard error of this process into a file while `step` runs; what was written.
template <typename Step>
std::string error_stream_of(const fs::path& file, Step step) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(into, 0);
  ::dup2(into, 2);
  ::close(into);
  step();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::vector<std::uint8_t> bytes = ts::read_file(file);
  return std::string(bytes.begin(), bytes.end());
}

// The summary's time counts from the start of the search for the jobs, given to the console.
TEST(TilebatchProgressText, TheSummarysTimeCountsFromTheSearch) {
  const ts::TempDir dir;
  const std::string text = error_stream_of(dir / "err", [] {
    tilebatch::Console console(tilebatch::Progress::lines, 0,
                               std::chrono::steady_clock::now() - std::chrono::seconds(3));
    console.close();
  });
  const std::regex summary(
      R"(tilebatch: 0 maps converted, 0 up to date, 0 failed; 0 pictures, 0 bytes \(0 B\) in ([0-9]+\.[0-9]{2}) s\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, summary)) << text;
  EXPECT_GE(std::stod(match[1]), 3.0) << text;
}

// ---------------------------------------------------------------------------------------------
// End to end: five maps in folder d, the one of 00009.bmp failing (its layer table is cut short),
// and a sixth, 00011.bmp, whose layer table 00012 is a named pipe that the test feeds when it
// chooses.

constexpr const char* lines_setting = "TILEBATCH_PROGRESS_SECONDS=0.02";

// The maps; returns the bytes of the held map's layer table, now a named pipe.
std::vector<std::uint8_t> add_maps(const fs::path& dir) {
  for (long n = 1; n < 12; n += 2) add_tilejoin_map(dir / "d", n);
  ts::write_file(dir / "d/00010", {1, 0});
  const std::vector<std::uint8_t> table = ts::read_file(dir / "d/00012");
  fs::remove(dir / "d/00012");
  EXPECT_EQ(::mkfifo((dir / "d/00012").c_str(), 0600), 0);
  return table;
}

// Lets a feeder go that still waits for a reader (the run ended without reading the pipe).
void release(const fs::path& pipe, std::thread& feeder) {
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  feeder.join();
  if (fd >= 0) ::close(fd);
}

// Starts tilebatch in `dir` with `args`, `setting` added to its environment, its standard error
// into `err` and its standard output into /dev/null.
pid_t start_tilebatch(const std::vector<std::string>& args, const fs::path& dir, const std::string& setting, int err) {
  ts::BackgroundRun run;
  run.env = {setting};
  run.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(run.out, 0) << "no /dev/null";
  if (run.out < 0) return -1;
  run.err = err;
  const pid_t child = ts::start_in_background(args, dir, run);
  ::close(run.out);
  return child;
}

// Waits for the end of the child, at most a minute (then it is killed, which fails the test);
// its exit status, -1 when it did not exit.
int wait_for_end(pid_t child) {
  const int status = ts::wait_for_end(child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (at most a minute) until the report holds `lines` lines: the maps reported so far.
bool reported(const fs::path& report, std::size_t lines) {
  for (int i = 0; i < 60000; ++i) {
    std::error_code error;
    if (fs::exists(report, error)) {
      const std::vector<std::uint8_t> bytes = ts::read_file(report);
      if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) >= lines) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the report never held " << lines << " maps";
  return false;
}

const std::regex log_line(
    R"(tilebatch: ([0-9]+) of 6 maps, ([0-9]+) failed, [0-9]+\.[0-9] maps/s, ([0-9]+:[0-9]{2}|\?) left)");

// Into a log, a line each interval while the held map waits, each whole on a line of its own:
// the maps done of all, the failed ones, the rate and the time left. The test lets the map go
// only once the lines have shown the other five done, one of them failed.
TEST(TilebatchProgressLog, LinesWhileTheRunLasts) {
  const ts::TempDir dir;
  const std::vector<std::uint8_t> table = add_maps(dir.path());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = start_tilebatch({"tilejoin", "-j", "2", "d"}, dir.path(), lines_setting, ends[1]);
  ::close(ends[1]);
  std::string err;
  std::thread feeder;
  std::size_t progress_lines = 0;
  bool all_but_one = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    pollfd wait{ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) < 0) break;
    if ((wait.revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<std::size_t>(n));
    }
    if (!feeder.joinable()) {
      progress_lines = 0;
      for (const std::string& line : ts::lines_of(err)) {
        std::smatch match;
        if (!std::regex_match(line, match, log_line)) continue;
        ++progress_lines;
        if (match[1] == "5" && match[2] == "1") all_but_one = true;
      }
      // Three lines at least, the last ones while the run waited for the pipe alone.
      if (all_but_one && progress_lines >= 3) {
        feeder = std::thread(ts::feed_pipe, dir / "d/00012", table);
      } else if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no line with the other maps done after a minute:\n" << err;
        ::kill(child, SIGKILL);
      }
    }
  }
  ::close(ends[0]);
  const int status = wait_for_end(child);
  if (feeder.joinable()) release(dir / "d/00012", feeder);
  EXPECT_EQ(status, 1) << err;

  // Every line is a progress line, the failed map's line or the summary's, which come last.
  const std::vector<std::string> lines = ts::lines_of(err);
  ASSERT_GE(lines.size(), 6u) << err;
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("tilebatch: 5 maps converted, 0 up to date, 1 failed; 10 pictures"))
      << err;
  EXPECT_EQ(lines[lines.size() - 2], "1 map failed:") << err;
  EXPECT_TRUE(lines.back().starts_with("d/00010: ")) << err;
  unsigned long long last_done = 0;
  unsigned long long last_failed = 0;
  std::size_t failure_lines = 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i + 3 < lines.size(); ++i) {
    std::smatch match;
    if (lines[i].starts_with("d/00010: ")) {
      ++failure_lines;
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[i], match, log_line)) << "line " << i << ": " << lines[i] << "\n" << err;
    ++seen;
    const unsigned long long done = std::stoull(match[1]);
    const unsigned long long failed = std::stoull(match[2]);
    EXPECT_GE(done, last_done) << err;
    EXPECT_GE(failed, last_failed) << err;
    EXPECT_LE(failed, 1u) << err;
    EXPECT_LE(done, 6u) << err;
    // Once a map has run the time left is known.
    if (done > 0) {
      EXPECT_NE(match[3], "?") << lines[i];
    }
    last_done = done;
    last_failed = failed;
  }
  EXPECT_EQ(failure_lines, 1u) << err;
  EXPECT_GE(seen, 3u) << err;
}

// With -q, or on a terminal (where the bar shows the progress instead), no such line however long
// the run lasts: the held map is let go only after the other maps are reported and a dozen
// intervals more.
TEST(TilebatchProgressLog, NoLinesWithQuietOrOnATerminal) {
  constexpr const char* short_setting = "TILEBATCH_PROGRESS_SECONDS=0.01";
  const auto hold_then_feed = [](const fs::path& dir, const std::vector<std::uint8_t>& table) {
    if (reported(dir / "r.json", 5)) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ts::feed_pipe(dir / "d/00012", table);
  };
  {
    SCOPED_TRACE("-q into a log");
    const ts::TempDir dir;
    const std::vector<std::uint8_t> table = add_maps(dir.path());
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    const pid_t child =
        start_tilebatch({"tilejoin", "-q", "-j", "2", "--report", "r.json", "d"}, dir.path(), short_setting, err);
    ::close(err);
    std::thread feeder(hold_then_feed, dir.path(), table);
    const int status = wait_for_end(child);
    release(dir / "d/00012", feeder);
    const std::vector<std::uint8_t> bytes = ts::read_file(dir / "err");
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(status, 1) << text;
    EXPECT_FALSE(ts::contains(text, "maps/s")) << text;
    const std::vector<std::string> lines = ts::lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << "the failure alone, once, and no summary:\n" << text;
    EXPECT_TRUE(lines[0].starts_with("d/00010")) << text;
  }
  {
    SCOPED_TRACE("a terminal");
    const ts::TempDir dir;
    const std::vector<std::uint8_t> table = add_maps(dir.path());
    int master = -1;
    const pid_t child =
        ts::start_on_terminal({"tilejoin", "-j", "2", "--report", "r.json", "d"}, dir.path(), master, {short_setting});
    ASSERT_GT(child, 0) << "forkpty failed";
    std::thread feeder(hold_then_feed, dir.path(), table);
    int status = 0;
    const std::string shown = ts::read_terminal(master, child, status);
    release(dir / "d/00012", feeder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << shown;
    EXPECT_FALSE(ts::contains(shown, "maps/s")) << shown;
    EXPECT_TRUE(ts::contains(shown, "\r[")) << shown;
    EXPECT_TRUE(ts::contains(shown, "] 6/6 maps, 1 failed, 10 pictures")) << shown;
    EXPECT_TRUE(ts::contains(shown, "tilebatch: 5 maps converted, 0 up to date, 1 failed;")) << shown;
  }
}
#else
TEST(TilebatchProgressText, TheSummarysTimeCountsFromTheSearch) {
  GTEST_SKIP() << "reads this process's standard error back through POSIX descriptors";
}
TEST(TilebatchProgressLog, LinesWhileTheRunLasts) {
  GTEST_SKIP() << "needs a named pipe to hold a map while the lines come";
}
TEST(TilebatchProgressLog, NoLinesWithQuietOrOnATerminal) {
  GTEST_SKIP() << "needs a named pipe to hold a map, and a pseudo-terminal (forkpty)";
}
#endif

}  // namespace
