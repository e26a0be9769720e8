// End-to-end tests of tilebatch against its surroundings: every signal that ends a process
// without a fault, signals inherited as ignored, a map whose partner is a named pipe that nobody
// writes to, readers of its output that go away, and threads that cannot be started (through the
// fault injection library). POSIX only: signals, named pipes, LD_PRELOAD and /proc.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tilebatch_support.h"

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::contains;
using testing_support::files_below;
using testing_support::numbered;
using testing_support::picture_in_flight;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::temporary_files;
using testing_support::tiled_layer;
using testing_support::wait_for_end;
using testing_support::write_file;

// A tilejoin map numbered n in `dir`: a 4 x 2-tile atlas of 32-pixel tiles and three layers, the
// first of cells x cells (200: pictures of about 160 MB, 6464 pixels square).
void add_tilejoin_map(const fs::path& dir, long n, std::uint16_t cells = 3) {
  fs::create_directories(dir);
  write_file(dir / numbered(n, ".bmp"), testing_support::make_atlas(4 * 32, 2 * 32));
  write_file(dir / numbered(n + 1, ""),
             testing_support::encode_layer_table({tiled_layer(0, 0, cells, cells, 4, 2, static_cast<std::uint32_t>(n), 0),
                                                  tiled_layer(1, 1, cells, 2, 4, 2, 3, 0),
                                                  tiled_layer(cells, cells, 2, 2, 4, 2, 1, 0)}));
}

// A tilejoin2 map numbered n (grid map NNNNN.dat, atlases NNNNN-2 and NNNNN-1) in `dir`.
void add_tilejoin2_map(const fs::path& dir, long n) {
  fs::create_directories(dir);
  write_file(dir / numbered(n - 2, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16));
  write_file(dir / numbered(n - 1, ".bmp"), testing_support::make_atlas(3 * 16, 2 * 16));
  write_file(dir / numbered(n, ".dat"),
             testing_support::encode_grid_map({tiled_layer(0, 0, 4, 4, 3, 4, static_cast<std::uint32_t>(n), 0),
                                               tiled_layer(1, 1, 2, 3, 3, 4, 1, 0)}));
}

std::string text_of(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  const std::vector<std::uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The report's lines, none while it does not exist.
std::vector<json> report_lines(const fs::path& path) { return testing_support::json_lines(text_of(path)); }

// The signals that stop a batch cleanly.
const std::vector<int> stopping_signals = {SIGHUP,  SIGINT,    SIGTERM, SIGQUIT, SIGUSR1,
                                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// How a test starts tilebatch: in `dir`, its standard output and error into dir/stdout and
// dir/stderr unless given descriptors, the signals at their defaults but `ignored`, no core file.
struct Start {
  Start(std::vector<std::string> arguments, fs::path directory) : args(std::move(arguments)), dir(std::move(directory)) {}
  std::vector<std::string> args;
  fs::path dir;
  std::vector<std::string> environment;  // NAME=value entries added for the child
  std::vector<int> ignored;
  int out = -1;
  int err = -1;
  bool named_temporary = false;  // the fault library makes the file system offer no unnamed files
  unsigned threads_from = 0;     // the first thread that the fault library fails; 0: none
};

pid_t start_tilebatch(const Start& start) {
  testing_support::BackgroundRun run;
  run.env = start.environment;
  if (start.named_temporary || start.threads_from != 0) {
    run.env.push_back(std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY);
  }
  if (start.named_temporary) run.env.push_back("FAULT_NO_TMPFILE=1");
  if (start.threads_from != 0) run.env.push_back(testing_support::fault_threads_from(start.threads_from));
  run.ignored = start.ignored;
  run.out = start.out;
  run.err = start.err;
  run.no_core = true;
  return testing_support::start_in_background(start.args, start.dir, run);
}

std::string summary_of(const std::string& err) {
  const std::size_t at = err.find("tilebatch: ");
  return at == std::string::npos ? std::string() : err.substr(at, err.find(';', at) - at);
}

// ---------------------------------------------------------------------------------------------
// Signals.

// Each signal that ends a process without a fault, sent while a picture is written under a
// temporary name, stops the batch as Ctrl+C does: the picture is dropped with its temporary file,
// the report marks the map interrupted, the summary is printed, and tilebatch ends by the signal.
TEST(TilebatchSignals, EachStopsTheBatchCleanlyAndEndsItBySignal) {
  for (const int signal_number : stopping_signals) {
    SCOPED_TRACE(::strsignal(signal_number));
    TempDir dir;
    add_tilejoin_map(dir / "d", 1, 200);
    Start start{{"tilejoin", "-j", "1", "--report", "r.json", "d"}, dir.path()};
    start.named_temporary = true;
    const pid_t child = start_tilebatch(start);
    ASSERT_TRUE(picture_in_flight(child, dir.path()));
    ::kill(child, signal_number);
    const int status = wait_for_end(child, "after the signal");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    const std::vector<json> report = report_lines(dir / "r.json");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["status"], "interrupted");
    EXPECT_TRUE(report[0]["pictures"].empty());
    EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "d/00001+000.bmp"));
    EXPECT_EQ(summary_of(text_of(dir / "stderr")), "tilebatch: 0 maps converted, 0 up to date, 0 failed, 1 interrupted")
        << text_of(dir / "stderr");
  }
}

// Started with them ignored (nohup, a shell's background job), the same signals change nothing.
TEST(TilebatchSignals, ThoseInheritedAsIgnoredStayIgnored) {
  TempDir dir;
  add_tilejoin_map(dir / "d", 1, 200);
  Start start{{"tilejoin", "-j", "1", "--report", "r.json", "d"}, dir.path()};
  start.named_temporary = true;
  start.ignored = stopping_signals;
  const pid_t child = start_tilebatch(start);
  ASSERT_TRUE(picture_in_flight(child, dir.path()));
  for (const int signal_number : stopping_signals) ::kill(child, signal_number);
  const int status = wait_for_end(child, "after its map");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text_of(dir / "stderr");
  const std::vector<json> report = report_lines(dir / "r.json");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "converted");
  EXPECT_EQ(report[0]["pictures"].size(), 3u);
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A partner that is a named pipe without a writer.

// The threads of the process that sleep in an open call (Linux: /proc/<pid>/task/<tid>/syscall
// names the call a thread is in). -1 when the system does not show it.
int threads_sleeping_in_open(pid_t child) {
  int count = 0;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(child) + "/task";
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream syscall_file(it->path() / "syscall");
    if (!syscall_file) return -1;
    // A number, or "running".
    long call = -1;
    if (!(syscall_file >> call)) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat_text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat_text.rfind(')');
    const bool sleeping = name_end != std::string::npos && stat_text.compare(name_end, 3, ") S") == 0;
#ifdef SYS_open
    if (call == SYS_open && sleeping) ++count;
#endif
    if (call == SYS_openat && sleeping) ++count;
  }
  return count;
}

// The map whose atlas or layer table is a named pipe that nobody opens for writing waits in the
// open of it: SIGINT or SIGTERM ends the batch all the same. The map is reported interrupted, once; the
// summary is printed; tilebatch ends by the signal, and writes nothing more.
TEST(TilebatchNamedPipes, AStopDoesNotWaitForAPartnerWithoutWriter) {
  {
    std::ifstream own("/proc/self/syscall");
    long call = -1;
    if (!(own >> call)) GTEST_SKIP() << "this system does not show which call a thread is in (/proc/<pid>/syscall)";
  }
  // The pipe is an atlas of the second map (read by the run alone) or its layer table (which the
  // up-to-date check reads for a regular file, and leaves to the run for a pipe).
  struct Case {
    const char* program;
    long maps[3];
    const char* pipe;
    const char* second;  // the second map, also named on the command line
    const char* map_extension;
  };
  const Case cases[] = {{"tilejoin2", {3, 6, 9}, "d/00004.bmp", "d/00006.dat", ".dat"},
                        {"tilejoin", {1, 3, 5}, "d/00004", "d/00003.bmp", ".bmp"}};
  for (const Case& c : cases) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.program) + ", " + ::strsignal(signal_number));
      TempDir dir;
      for (const long n : c.maps) {
        if (std::string(c.program) == "tilejoin") {
          add_tilejoin_map(dir / "d", n);
        } else {
          add_tilejoin2_map(dir / "d", n);
        }
      }
      fs::remove(dir / c.pipe);
      ASSERT_EQ(::mkfifo((dir / c.pipe).c_str(), 0600), 0);
      // A partner that is no regular file: the map is named beside its folder.
      const pid_t child = start_tilebatch({{c.program, "-j", "1", "--report", "r.json", "d", c.second}, dir.path()});
      // Once the first map is reported, the only open that can sleep is the pipe's.
      int sleeping = 0;
      for (int i = 0;
           i < 60000 && (report_lines(dir / "r.json").empty() || (sleeping = threads_sleeping_in_open(child)) == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (sleeping < 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "the calls of tilebatch's threads cannot be seen";
      }
      ASSERT_EQ(sleeping, 1) << "no thread waits in the open of the pipe";
      ::kill(child, signal_number);
      const int status = wait_for_end(child, "while its map waited for the pipe");
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
      const std::vector<json> report = report_lines(dir / "r.json");
      ASSERT_EQ(report.size(), 2u) << text_of(dir / "r.json");
      EXPECT_EQ(report[0]["map"], "d/" + numbered(c.maps[0], c.map_extension));
      EXPECT_EQ(report[0]["status"], "converted");
      EXPECT_EQ(report[1]["map"], c.second);
      EXPECT_EQ(report[1]["status"], "interrupted");
      EXPECT_TRUE(report[1]["pictures"].empty());
      EXPECT_FALSE(fs::exists(dir / "d" / numbered(c.maps[1], "+000.bmp")));
      EXPECT_FALSE(fs::exists(dir / "d" / numbered(c.maps[2], "+000.bmp")));
      EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
      EXPECT_EQ(summary_of(text_of(dir / "stderr")), "tilebatch: 1 map converted, 0 up to date, 0 failed, 1 interrupted")
          << text_of(dir / "stderr");
    }
  }
}

// A map whose partner (a layer table) or whose grid map is a named pipe, fed once: the run reads
// it, and nothing before the run takes its bytes (the up-to-date check reads only regular files),
// so the pictures are those of the same map in regular files.
TEST(TilebatchNamedPipes, AnInputFedThroughAPipeIsReadByItsRunAlone) {
  struct Case {
    const char* program;
    const char* map;   // the job's file argument
    const char* pipe;  // the input that is a named pipe
  };
  for (const Case& c : {Case{"tilejoin", "d/00001.bmp", "d/00002"}, Case{"tilejoin2", "d/00006.dat", "d/00006.dat"}}) {
    SCOPED_TRACE(c.program);
    TempDir plain;
    TempDir piped;
    for (const TempDir* dir : {&plain, &piped}) {
      if (std::string(c.program) == "tilejoin") {
        add_tilejoin_map(dir->path() / "d", 1);
      } else {
        add_tilejoin2_map(dir->path() / "d", 6);
      }
    }
    const std::vector<std::uint8_t> fed = read_file(piped / c.pipe);
    fs::remove(piped / c.pipe);
    ASSERT_EQ(::mkfifo((piped / c.pipe).c_str(), 0600), 0);
    std::thread writer([&] { testing_support::feed_pipe(piped / c.pipe, fed); });
    EXPECT_EQ(wait_for_end(start_tilebatch({{c.program, "-j", "1", c.map}, plain.path()}), "on regular files"), 0);
    const int status = wait_for_end(start_tilebatch({{c.program, "-j", "1", c.map}, piped.path()}), "on the pipe");
    EXPECT_EQ(status, 0) << text_of(piped / "stderr");
    // A writer still waiting for a reader is let go.
    const int release = ::open((piped / c.pipe).c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) ::close(release);
    const auto pictures_below = [](const fs::path& dir) {
      std::vector<std::string> pictures = files_below(dir);
      std::erase_if(pictures, [](const std::string& name) { return name.find('+') == std::string::npos; });
      return pictures;
    };
    const std::vector<std::string> pictures = pictures_below(plain / "d");
    EXPECT_FALSE(pictures.empty());
    EXPECT_EQ(pictures_below(piped / "d"), pictures);
    for (const std::string& name : pictures) {
      EXPECT_TRUE(read_file(piped / "d" / name) == read_file(plain / "d" / name)) << name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Readers that go away.

// A pipe whose reading end is already closed: every write into it fails.
struct ClosedPipe {
  int write_end = -1;
  ClosedPipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    write_end = ends[1];
  }
  ~ClosedPipe() { ::close(write_end); }
};

// Standard error into a pipe nobody reads any more (`tilebatch ... 2>&1 | head -1`): the messages
// are dropped, every map is converted and reported, and the exit status is as usual.
TEST(TilebatchClosedPipes, MessagesThatCannotBeWrittenAreDropped) {
  for (const bool with_failure : {false, true}) {
    SCOPED_TRACE(with_failure ? "a map fails" : "every map converts");
    TempDir dir;
    for (long n = 1; n < 12; n += 2) add_tilejoin_map(dir / "d", n);
    // A layer table cut short: its map fails with a message.
    if (with_failure) write_file(dir / "d/00012", {1, 0});
    ClosedPipe pipe;
    Start start{{"tilejoin", "-j", "2", "--report", "r.json", "d"}, dir.path()};
    start.err = pipe.write_end;
    const int status = wait_for_end(start_tilebatch(start), "with its standard error closed");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (with_failure ? 1 : 0)) << "status " << status;
    const std::vector<json> report = report_lines(dir / "r.json");
    ASSERT_EQ(report.size(), 6u);
    for (const json& line : report) {
      EXPECT_EQ(line["status"], line["map"] == "d/00011.bmp" && with_failure ? "failed" : "converted") << line.dump();
    }
    for (long n = 1; n < 10; n += 2) EXPECT_TRUE(fs::exists(dir / "d" / numbered(n, "+000.bmp"))) << n;
  }
}

// The dry run's output into a pipe nobody reads any more (`tilebatch -n ... | head -1`) ends the
// listing quietly, with status 0.
TEST(TilebatchClosedPipes, ADryRunWhoseReaderWentAwayEndsQuietly) {
  TempDir dir;
  for (long n = 1; n < 400; n += 2) add_tilejoin_map(dir / "d", n);
  ClosedPipe pipe;
  Start start{{"tilejoin", "-n", "d"}, dir.path()};
  start.out = pipe.write_end;
  const int status = wait_for_end(start_tilebatch(start), "with its standard output closed");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(text_of(dir / "stderr"), "");
}

// The report on standard output (--report -) into a pipe nobody reads any more: a report that
// cannot be written, as a full disk makes it; the maps are converted all the same, status 1.
TEST(TilebatchClosedPipes, AReportOnStandardOutputWhoseReaderWentAwayIsAWriteFailure) {
  TempDir dir;
  for (long n = 1; n < 8; n += 2) add_tilejoin_map(dir / "d", n);
  ClosedPipe pipe;
  Start start{{"tilejoin", "-q", "-j", "2", "--report", "-", "d"}, dir.path()};
  start.out = pipe.write_end;
  const int status = wait_for_end(start_tilebatch(start), "with its standard output closed");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(text_of(dir / "stderr"), "tilebatch: Could not write standard output (Broken pipe)\n");
  for (long n = 1; n < 8; n += 2) EXPECT_TRUE(fs::exists(dir / "d" / numbered(n, "+000.bmp"))) << n;
}

// ---------------------------------------------------------------------------------------------
// Threads that cannot be started.

// When threads cannot be started from the first, second or third on (the first is the one that
// takes the signals while the jobs are found), tilebatch runs its jobs on the threads there are
// (the main thread when there is none) and writes the same pictures, one at a time where a job's
// picture threads do not start; it never aborts.
TEST(TilebatchThreads, RunOnTheThreadsThatStart) {
  struct Case {
    const char* name;
    long maps;
    const char* jobs;
    unsigned threads_from;
  };
  const Case cases[] = {
      {"no thread at all, four maps, -j 4", 4, "4", 1},
      {"the signal thread only, four maps, -j 4", 4, "4", 2},
      {"the signal thread and one job thread of four", 4, "4", 3},
      {"one map, -j 4: its picture threads do not start", 1, "4", 3},
      {"one map, -j 1: its picture's writing thread does not start", 1, "1", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir expected_dir;
    TempDir dir;
    for (long m = 0; m < c.maps; ++m) {
      add_tilejoin_map(expected_dir / "d", 10 * m + 1, 64);
      add_tilejoin_map(dir / "d", 10 * m + 1, 64);
    }
    const std::vector<std::string> args = {"tilejoin", "-j", c.jobs, "--report", "r.json", "d"};
    ASSERT_EQ(wait_for_end(start_tilebatch({args, expected_dir.path()}), "without faults"), 0);
    Start start{args, dir.path()};
    start.threads_from = c.threads_from;
    const int status = wait_for_end(start_tilebatch(start), "when threads could not start");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text_of(dir / "stderr");
    const std::string err = text_of(dir / "stderr");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "only the summary: " << err;
    EXPECT_EQ(summary_of(err), summary_of(text_of(expected_dir / "stderr")));
    const std::vector<std::string> pictures = files_below(expected_dir / "d");
    ASSERT_EQ(files_below(dir / "d"), pictures);
    for (const std::string& name : pictures) {
      EXPECT_TRUE(read_file(dir / "d" / name) == read_file(expected_dir / "d" / name)) << name;
    }
    EXPECT_EQ(report_lines(dir / "r.json").size(), static_cast<std::size_t>(c.maps));
  }
}

// On a terminal, with no thread for the progress bar it is left out; with one for it and none
// for the jobs, the bar is drawn while the main thread runs them.
TEST(TilebatchThreads, TheProgressBarGoesWithoutAThreadOfItsOwn) {
  for (const bool bar_thread : {false, true}) {
    SCOPED_TRACE(bar_thread ? "the bar's thread starts, no other" : "no thread at all");
    TempDir dir;
    for (long n = 1; n < 6; n += 2) add_tilejoin_map(dir / "d", n);
    std::vector<std::string> texts{TILEBATCH_EXE, "tilejoin", "-j", "2", "d"};
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string preload = std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY;
    // The first thread takes the signals while the jobs are found, the second draws the bar.
    std::string threads = testing_support::fault_threads_from(bar_thread ? 3 : 1);
    int master = -1;
    struct winsize size {};
    size.ws_col = 100;
    size.ws_row = 24;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::putenv(preload.data());
      ::putenv(threads.data());
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0) << "forkpty failed";
    int status = 0;
    const std::string shown = testing_support::read_terminal(master, child, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << shown;
    EXPECT_EQ(contains(shown, "\r["), bar_thread) << shown;
    EXPECT_TRUE(contains(shown, "tilebatch: 3 maps converted")) << shown;
    EXPECT_EQ(files_below(dir / "d").size(), 3u * 5u);
  }
}

#else
TEST(TilebatchSignals, NeedPosixSignals) { GTEST_SKIP() << "needs POSIX signals, named pipes and LD_PRELOAD"; }
#endif

}  // namespace
