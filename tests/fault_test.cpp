// Faults of the environment, end to end: the built programs run while the file system refuses to
// grow a file, the output directory is read-only or gone, an input cannot be read, or the run is
// killed while it writes. Every case checks the exit status, the one-line message and what is
// left on disk: no picture cut short under its final name, no temporary file, an older picture of
// the same name intact and, for tilejoin2 -cleanup, all three inputs still there. Then the picture
// file itself: temporary names planted in advance, directories and path lengths, permissions, and
// signals that strace delivers while the file is named or moved. Then the largest maps and
// atlases that the formats can describe, handled or refused without overflow. Last, tilebatch
// killed while it names the pictures of a few hundred maps.
#include <fcntl.h>
#include <string.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tilekit/platform/platform.h"

#ifdef TILEBATCH_EXE
#include <nlohmann/json.hpp>
#endif

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Running a program with faults.

struct Launch {
  std::string program;
  std::vector<std::string> args;
  fs::path cwd;
  std::vector<std::string> environment;  // NAME=value entries added for the child
  std::uint64_t file_size_limit = 0;     // RLIMIT_FSIZE, with SIGXFSZ at its default, as a shell leaves it
  bool preload_faults = false;           // load the fault injection library
  bool unprivileged = false;             // as root, run as user nobody so that permissions hold
  std::uint64_t address_space_limit = 0; // RLIMIT_AS: allocations past it fail
  int umask = -1;                        // the file mode creation mask of the run; -1: the tests' own
  bool one_processor = false;            // run on one processor: one picture at a time
  // Runs in the child just before the program starts, given its process id.
  std::function<void(pid_t)> before_start;
};

struct User {
  uid_t uid;
  gid_t gid;
};

// User nobody, whom root's runs become so that permissions hold; none on a system without one.
std::optional<User> unprivileged_user() {
  const struct passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
  return User{entry->pw_uid, entry->pw_gid};
}

// Whether a case that takes permissions away can run: as root only as user nobody.
bool permissions_hold() { return ::geteuid() != 0 || unprivileged_user().has_value(); }

// A copy of the program that user nobody can run: the build tree may lie in a directory only
// root can enter (a clone in root's home or in a mkdtemp directory). One copy per program, in a
// temporary directory open to everyone, removed when the tests end.
const std::string& reachable_copy(const std::string& program) {
  static const ts::TempDir dir;
  static std::map<std::string, std::string> copies;
  const auto found = copies.find(program);
  if (found != copies.end()) return found->second;
  const fs::perms everyone_runs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), everyone_runs);
  const fs::path copy = dir / (std::to_string(copies.size()) + "-" + fs::path(program).filename().string());
  fs::copy_file(program, copy);
  fs::permissions(copy, everyone_runs);
  return copies.emplace(program, copy.string()).first->second;
}

class Child {
 public:
  explicit Child(const Launch& launch) : capture_(fs::temp_directory_path() / ("tilejoin-fault-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++))) {
    std::optional<User> user;
    std::string program = launch.program;
    if (launch.unprivileged && ::geteuid() == 0) {
      user = unprivileged_user();
      EXPECT_TRUE(user.has_value()) << "no user nobody to run " << program << " as";
      if (user) program = reachable_copy(program);
    }
    std::vector<std::string> argv_text = {launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = launch.environment;
    if (launch.preload_faults) env_text.push_back(std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY);
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string out_path = capture_.string() + ".out";
    const std::string err_path = capture_.string() + ".err";

    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::chdir(launch.cwd.c_str()) != 0) ::_exit(127);
      if (launch.umask >= 0) ::umask(static_cast<mode_t>(launch.umask));
      if (launch.one_processor && !ts::keep_to_one_processor()) ::_exit(127);
      if (launch.file_size_limit != 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const struct rlimit limit = {launch.file_size_limit, launch.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      if (launch.address_space_limit != 0) {
        const struct rlimit limit = {launch.address_space_limit, launch.address_space_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
      }
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(127);
      if (launch.before_start) launch.before_start(::getpid());
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork failed";
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      if (!ended_) ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Bytes the child has passed to write calls so far; -1 once it is gone.
  long long bytes_written() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") return value;
    }
    return -1;
  }

  // Waits until the child stops (SIGSTOP) or ends; whether it stopped.
  bool wait_for_stop() {
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(status)) return true;
    ended_ = status;
    return false;
  }

  ts::RunResult wait() {
    ts::RunResult result;
    if (pid_ <= 0) return result;
    int status = 0;
    if (ended_) {
      status = *ended_;
    } else {
      while (::waitpid(pid_, &status, 0) < 0) {
      }
    }
    pid_ = -1;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = take(capture_.string() + ".out");
    result.err = take(capture_.string() + ".err");
    return result;
  }

 private:
  static std::string take(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return text;
  }

  static inline int serial_ = 0;
  fs::path capture_;
  pid_t pid_ = -1;
  std::optional<int> ended_;  // the status of a child that ended while waited for to stop
};

ts::RunResult run(const Launch& launch) { return Child(launch).wait(); }

// ---------------------------------------------------------------------------------------------
// Inputs. Cells name tiles (column, row); 0xFF 0xFF is an empty cell.

struct Layer {
  std::uint16_t x, y, width, height;
};

// Cells of a layer, cycling over the first two tile columns and rows.
Bytes layer_cells(const Layer& layer) {
  Bytes cells;
  for (std::uint32_t n = 0; n < std::uint32_t{layer.width} * layer.height; ++n) {
    cells.push_back(static_cast<std::uint8_t>(n % 2));
    cells.push_back(static_cast<std::uint8_t>(n / 2 % 2));
  }
  return cells;
}

// The layers with their cells, as the builders of layer tables and grid maps take them (for a
// grid map the first is the base grid).
std::vector<reference::MapLayer> stored(const std::vector<Layer>& layers) {
  std::vector<reference::MapLayer> out;
  for (const Layer& layer : layers) out.push_back({layer.x, layer.y, layer.width, layer.height, layer_cells(layer)});
  return out;
}

const Bytes older_picture = {'o', 'l', 'd', 'e', 'r', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};

// One program's inputs in a working directory, with the names of its pictures.
struct Job {
  std::string program;
  std::vector<std::string> args;
  Names inputs;    // relative to the working directory
  Names pictures;  // in the order they are written
};

// tilejoin: atlas "atlas.bmp" (2 x 2 bordered tiles), layer table "atlas.map" with three layers
// of cells x cells.
Job tilejoin_job(const fs::path& dir, std::uint16_t cells = 4) {
  ts::put_file(dir / "atlas.bmp", ts::make_atlas(64, 64));
  ts::put_file(dir / "atlas.map", ts::encode_layer_table(stored({{0, 0, cells, cells}, {1, 0, cells, 1}, {0, 1, 1, cells}})));
  return {ts::tilejoin_exe(), {"atlas.bmp", "atlas.map"}, {"atlas.bmp", "atlas.map"},
          {"atlas+000.bmp", "atlas+001.bmp", "atlas+002.bmp"}};
}

// tilejoin2 -cleanup: atlases "in/a.bmp" and "in/b.bmp" (2 x 2 tiles each), grid map "00007.dat"
// with a base grid of cells x cells and two patches.
Job tilejoin2_job(const fs::path& dir, std::uint16_t cells = 4) {
  ts::put_file(dir / "in/a.bmp", ts::make_atlas(32, 32));
  ts::put_file(dir / "in/b.bmp", ts::make_atlas(32, 32, 32, true));
  ts::put_file(dir / "00007.dat", ts::encode_grid_map(stored({{0, 0, cells, cells}, {1, 1, 2, 2}, {0, 2, cells, 1}})));
  return {ts::tilejoin2_exe(), {"in/a.bmp", "in/b.bmp", "00007.dat", "-cleanup"}, {"00007.dat", "in/a.bmp", "in/b.bmp"},
          {"00007+000.bmp", "00007+001.bmp", "00007+002.bmp"}};
}

Launch launch_of(const Job& job, const fs::path& dir) {
  Launch launch;
  launch.program = job.program;
  launch.args = job.args;
  launch.cwd = dir;
  return launch;
}

// The pictures a fault-free run of the job writes.
std::map<std::string, Bytes> reference_pictures(const std::function<Job(const fs::path&)>& make_job) {
  const ts::TempDir dir;
  const Job job = make_job(dir.path());
  std::vector<std::string> args = job.args;
  if (!args.empty() && args.back() == "-cleanup") args.pop_back();
  ts::expect_clean_exit(ts::run_program(job.program, args, dir.path()));
  std::map<std::string, Bytes> pictures;
  for (const std::string& name : job.pictures) pictures[name] = ts::read_file(dir / name);
  return pictures;
}

// What a failed run must leave: the inputs, the first `complete` pictures whole and as a
// fault-free run writes them, the older picture under `older_name` untouched, and nothing else.
void expect_left_on_disk(const fs::path& dir, const Job& job, std::size_t complete, const std::string& older_name,
                         const std::map<std::string, Bytes>& reference) {
  Names expected = job.inputs;
  for (std::size_t k = 0; k < complete; ++k) expected.push_back(job.pictures[k]);
  if (!older_name.empty()) expected.push_back(older_name);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(ts::files_below(dir), expected);
  for (std::size_t k = 0; k < complete; ++k) {
    EXPECT_TRUE(ts::read_file(dir / job.pictures[k]) == reference.at(job.pictures[k])) << job.pictures[k];
  }
  if (!older_name.empty() && fs::exists(dir / older_name)) {
    EXPECT_EQ(ts::read_file(dir / older_name), older_picture) << older_name << " was changed";
  }
}

// ---------------------------------------------------------------------------------------------
// Failing writes and directories.

// The picture that a failed run names, given the message one picture at a time gives: the same
// message for pictures[most], or for an earlier picture. Pictures written at once may fail earlier
// in writing order than they would one at a time (a full disk then keeps fewer), never later; the
// pictures kept are then those before the one named.
std::size_t failed_picture(const ts::RunResult& result, const Job& job, std::size_t most, const std::string& message) {
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(result.out, "");
  const std::string& named = job.pictures[most];
  const std::size_t at = message.find(named);
  for (std::size_t k = 0; k <= most && at != std::string::npos; ++k) {
    if (result.err == std::string(message).replace(at, named.size(), job.pictures[k])) return k;
  }
  ADD_FAILURE() << "the message names none of the first " << most + 1 << " pictures: " << result.err
                << "(one picture at a time: " << message << ")";
  return most;
}


struct WriteFault {
  std::string name;
  // Sets the fault up in the working directory and the launch; returns the expected message for
  // the job's pictures, given the size of one picture.
  std::function<std::string(const fs::path&, const Job&, Launch&, std::uint64_t)> arrange;
  std::size_t complete;  // pictures written before the fault, one picture at a time
};

std::vector<WriteFault> write_faults() {
  return {
      {"file size limit on the first picture",
       [](const fs::path&, const Job& job, Launch& launch, std::uint64_t) {
         launch.file_size_limit = 4096;
         return "Could not write " + job.pictures[0] + " (File too large)\n";
       },
       0},
      {"file size limit without unnamed files",
       [](const fs::path&, const Job& job, Launch& launch, std::uint64_t) {
         launch.file_size_limit = 4096;
         launch.preload_faults = true;
         launch.environment.push_back("FAULT_NO_TMPFILE=1");
         return "Could not write " + job.pictures[0] + " (File too large)\n";
       },
       0},
      {"disk full on a later picture",
       [](const fs::path&, const Job& job, Launch& launch, std::uint64_t picture_bytes) {
         launch.preload_faults = true;
         launch.environment.push_back("FAULT_WRITE_BUDGET=" + std::to_string(picture_bytes + picture_bytes / 2));
         return "Could not write " + job.pictures[1] + " (No space left on device)\n";
       },
       1},
      {"disk full without unnamed files",
       [](const fs::path&, const Job& job, Launch& launch, std::uint64_t picture_bytes) {
         launch.preload_faults = true;
         launch.environment.push_back("FAULT_NO_TMPFILE=1");
         launch.environment.push_back("FAULT_WRITE_BUDGET=" + std::to_string(2 * picture_bytes + 100));
         return "Could not write " + job.pictures[2] + " (No space left on device)\n";
       },
       2},
      {"output directory read-only",
       [](const fs::path& dir, const Job& job, Launch& launch, std::uint64_t) {
         fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         // The older picture itself may be replaced: the directory is what refuses.
         fs::permissions(dir / job.pictures[0], fs::perms::all, fs::perm_options::add);
         launch.unprivileged = true;
         return "Could not open " + job.pictures[0] + " (Permission denied)\n";
       },
       0},
      {"output directory gone",
       [](const fs::path&, const Job& job, Launch& launch, std::uint64_t) {
         launch.preload_faults = true;
         launch.environment.push_back("FAULT_CREATE_ERRNO=" + std::to_string(ENOENT));
         return "Could not open " + job.pictures[0] + " (No such file or directory)\n";
       },
       0},
  };
}

class WriteFaults : public ::testing::TestWithParam<bool> {};

TEST_P(WriteFaults, StopTheRunKeepingWhatWasWrittenAndTheInputs) {
  const std::function<Job(const fs::path&)> make_job = [](const fs::path& dir) {
    return GetParam() ? tilejoin2_job(dir) : tilejoin_job(dir);
  };
  const auto reference = reference_pictures(make_job);
  const std::uint64_t picture_bytes = reference.begin()->second.size();
  std::string not_run;
  for (const bool one_at_a_time : {true, false}) {
    for (const WriteFault& fault : write_faults()) {
      SCOPED_TRACE(fault.name + (one_at_a_time ? ", one picture at a time" : ", pictures at once"));
      const ts::TempDir dir;
      const Job job = make_job(dir.path());
      // An older picture under the name of the picture that fails.
      const std::string older_name = job.pictures[fault.complete];
      ts::put_file(dir / older_name, older_picture);
      Launch launch = launch_of(job, dir.path());
      const std::string message = fault.arrange(dir.path(), job, launch, picture_bytes);
      if (launch.unprivileged && !permissions_hold()) {
        if (one_at_a_time) not_run += " '" + fault.name + "'";
        continue;
      }
      launch.one_processor = one_at_a_time;
      // Pictures written at once reserve their space in writing order, so they meet the full disk
      // where one at a time would.
      const std::size_t complete = failed_picture(run(launch), job, fault.complete, message);
      EXPECT_EQ(complete, fault.complete);
      fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
      expect_left_on_disk(dir.path(), job, complete, older_name, reference);
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << "as root without a user nobody, not run:" << not_run;
}

INSTANTIATE_TEST_SUITE_P(Programs, WriteFaults, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "tilejoin2_cleanup" : "tilejoin"; });

// A picture of many bands written alone goes out on a second thread while the next bands are
// painted: a disk that fills up in the middle of a picture, with bands still in flight, stops both
// threads and the run as the one-thread loop would, naming the picture, keeping the pictures
// before it and no part of it. Where the space of a picture is reserved first, the reservation
// is what fails, before the picture is painted, with the same message and the same pictures kept.
// Pictures written at once (on more than one processor) reserve their space in writing order and
// so stop at the same picture; without reservation the first to meet the full disk drops the
// later ones, whose space comes back, and goes on alone: the run stops at the same picture too.
TEST(WriteFaults, ADiskFullWhileBandsAreInFlightStopsAtThatPicture) {
  struct Case {
    const char* name;
    double pictures_before;  // the budget, in pictures
    std::size_t complete;
  };
  const Case cases[] = {
      {"in the first bands of the first picture", 0.1, 0},
      {"in the middle of the first picture", 0.5, 0},
      {"in the last band of the second picture", 1.97, 1},
  };
  for (const bool one_at_a_time : {true, false}) {
    for (const bool reserved : {false, true}) {
      for (const bool grid : {false, true}) {
        // 48 cells of 16 or 32 pixels: rows of 3 or 6 KiB, pictures of many bands.
        const std::function<Job(const fs::path&)> make_job = [grid](const fs::path& dir) {
          return grid ? tilejoin2_job(dir, 48) : tilejoin_job(dir, 48);
        };
        const auto reference = reference_pictures(make_job);
        const std::uint64_t picture_bytes = reference.begin()->second.size();
        ASSERT_GT(picture_bytes, std::uint64_t{1} << 20) << "a picture of a few bands only";
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(grid ? "tilejoin2, " : "tilejoin, ") + c.name +
                       (reserved ? ", space reserved first" : ", without reserving space") +
                       (one_at_a_time ? ", one picture at a time" : ", pictures at once"));
          const ts::TempDir dir;
          const Job job = make_job(dir.path());
          Launch launch = launch_of(job, dir.path());
          launch.one_processor = one_at_a_time;
          launch.preload_faults = true;
          if (!reserved) launch.environment.push_back("FAULT_NO_FALLOCATE=1");
          const auto budget = static_cast<std::uint64_t>(static_cast<double>(picture_bytes) * c.pictures_before);
          launch.environment.push_back("FAULT_WRITE_BUDGET=" + std::to_string(budget));
          const std::size_t complete = failed_picture(
              run(launch), job, c.complete, "Could not write " + job.pictures[c.complete] + " (No space left on device)\n");
          EXPECT_EQ(complete, c.complete);
          expect_left_on_disk(dir.path(), job, complete, "", reference);
        }
      }
    }
  }
}

// Pictures written at once take their names one after the other, in writing order: when the
// second picture cannot take its name, the first is kept and the later ones, written or still
// being written beside it, are dropped, whatever their state; the run names the second.
TEST(WriteFaults, APictureThatCannotTakeItsNameDropsTheLaterOnes) {
  for (const bool grid : {false, true}) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(grid ? "tilejoin2, " : "tilejoin, ") +
                   (named ? "named temporary files" : "unnamed files"));
      // Pictures of many bands, so that the later ones are still being painted.
      const std::function<Job(const fs::path&)> make_job = [grid](const fs::path& dir) {
        return grid ? tilejoin2_job(dir, 48) : tilejoin_job(dir, 48);
      };
      const auto reference = reference_pictures(make_job);
      const ts::TempDir dir;
      const Job job = make_job(dir.path());
      Launch launch = launch_of(job, dir.path());
      launch.preload_faults = true;
      if (named) launch.environment.push_back("FAULT_NO_TMPFILE=1");
      launch.environment.push_back("FAULT_MOVE_FAILS=" + job.pictures[1]);
      ts::expect_refusal(run(launch), "Could not open " + job.pictures[1] + " (Permission denied)\n");
      expect_left_on_disk(dir.path(), job, 1, "", reference);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs that cannot be read.

struct InputFault {
  std::string name;
  std::string input;  // the input to break
  std::function<void(const fs::path&)> spoil;
  bool unprivileged;
  std::string message;
};

void truncate_to(const fs::path& path, std::size_t size) {
  Bytes bytes = ts::read_file(path);
  bytes.resize(size);
  ts::write_file(path, bytes);
}

void make_unreadable(const fs::path& path) { fs::permissions(path, fs::perms::none); }

void replace_by_directory(const fs::path& path) {
  fs::remove(path);
  fs::create_directory(path);
}

TEST(InputFaults, RefuseTheRunWritingNothingAndKeepingTheInputs) {
  // Atlases: 54 header bytes, then 64 x 64 or 32 x 32 pixels of 4 bytes.
  const std::vector<std::pair<bool, InputFault>> cases = {
      {false, {"atlas unreadable", "atlas.bmp", make_unreadable, true, "Could not open atlas.bmp (Permission denied)\n"}},
      {false, {"layer table unreadable", "atlas.map", make_unreadable, true, "Could not open atlas.map (Permission denied)\n"}},
      {false, {"atlas is a directory", "atlas.bmp", replace_by_directory, false, "Could not open atlas.bmp (Is a directory)\n"}},
      {false,
       {"atlas cut after its headers", "atlas.bmp", [](const fs::path& p) { truncate_to(p, 54 + 100); }, false,
        "atlas.bmp: Invalid BMP file (pixel data of 16384 bytes at offset 54 reaches past the end of the file)\n"}},
      {false,
       {"layer table cut after its header", "atlas.map", [](const fs::path& p) { truncate_to(p, 20); }, false,
        "atlas.map: Invalid layer table (20 bytes cannot hold the header and 3 layer records)\n"}},
      {false,
       {"layer table cut inside the cells", "atlas.map", [](const fs::path& p) { truncate_to(p, 64 + 10); }, false,
        "atlas.map: Invalid layer table (cells of layer 0, 32 bytes at offset 64, reach past the end of the file)\n"}},
      {true, {"second atlas unreadable", "in/b.bmp", make_unreadable, true, "Could not open in/b.bmp (Permission denied)\n"}},
      {true, {"grid map unreadable", "00007.dat", make_unreadable, true, "Could not open 00007.dat (Permission denied)\n"}},
      {true, {"first atlas is a directory", "in/a.bmp", replace_by_directory, false, "Could not open in/a.bmp (Is a directory)\n"}},
      {true,
       {"second atlas cut after its headers", "in/b.bmp", [](const fs::path& p) { truncate_to(p, 54); }, false,
        "in/b.bmp: Invalid BMP file (pixel data of 4096 bytes at offset 54 reaches past the end of the file)\n"}},
      {true,
       {"grid map cut inside the base grid", "00007.dat", [](const fs::path& p) { truncate_to(p, 6); }, false,
        "00007.dat: Invalid grid map (6 bytes cannot hold a base grid of 4 x 4 cells and the patch count)\n"}},
  };
  std::string not_run;
  for (const auto& [second_program, fault] : cases) {
    SCOPED_TRACE(fault.name);
    if (fault.unprivileged && !permissions_hold()) {
      not_run += " '" + fault.name + "'";
      continue;
    }
    const ts::TempDir dir;
    const Job job = second_program ? tilejoin2_job(dir.path()) : tilejoin_job(dir.path());
    ts::put_file(dir / job.pictures[0], older_picture);
    fault.spoil(dir / fault.input);
    Launch launch = launch_of(job, dir.path());
    launch.unprivileged = fault.unprivileged;
    ts::expect_refusal(run(launch), fault.message);
    // A directory in an input's place stays; it is listed as a file below.
    if (fs::is_directory(dir / fault.input)) {
      EXPECT_TRUE(fs::is_empty(dir / fault.input));
      fs::remove(dir / fault.input);
      ts::put_file(dir / fault.input, {});
    }
    expect_left_on_disk(dir.path(), job, 0, job.pictures[0], {});
  }
  if (!not_run.empty()) GTEST_SKIP() << "as root without a user nobody, not run:" << not_run;
}

// ---------------------------------------------------------------------------------------------
// Inputs replaced while the run paints: -cleanup deletes an input only when its path still names
// the directory entry that was read. The fault injection library moves a file over an input
// when the first picture is created, as another program could at any time during the run.

struct Swap {
  std::string name;
  // Sets up the inputs of the job and returns what to move over what ("" for nothing).
  std::function<std::pair<std::string, std::string>(const fs::path&)> arrange;
  Names left;  // the inputs left after the run, beside the pictures
};

TEST(ReplacedInputs, CleanupDeletesOnlyTheEntriesThatWereRead) {
  const Bytes incoming = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a'};
  const std::vector<Swap> swaps = {
      {"grid map replaced",
       [&](const fs::path& dir) {
         ts::put_file(dir / "incoming", incoming);
         return std::make_pair(std::string("incoming"), std::string("00007.dat"));
       },
       {"00007.dat"}},
      {"first atlas replaced",
       [&](const fs::path& dir) {
         ts::put_file(dir / "incoming", incoming);
         return std::make_pair(std::string("incoming"), std::string("in/a.bmp"));
       },
       {"in/a.bmp"}},
      // A link that was read is the entry deleted; its target stays, as ever.
      {"second atlas a symbolic link, left in place",
       [](const fs::path& dir) {
         fs::create_directories(dir / "store");
         fs::rename(dir / "in/b.bmp", dir / "store/b.bmp");
         fs::create_symlink("../store/b.bmp", dir / "in/b.bmp");
         return std::make_pair(std::string(), std::string());
       },
       {"store/b.bmp"}},
      {"second atlas a symbolic link, replaced by another link to the same file",
       [](const fs::path& dir) {
         fs::create_directories(dir / "store");
         fs::rename(dir / "in/b.bmp", dir / "store/b.bmp");
         fs::create_symlink("../store/b.bmp", dir / "in/b.bmp");
         fs::create_symlink("../store/b.bmp", dir / "in/other");
         return std::make_pair(std::string("in/other"), std::string("in/b.bmp"));
       },
       {"in/b.bmp", "store/b.bmp"}},
  };
  const auto reference = reference_pictures([](const fs::path& dir) { return tilejoin2_job(dir); });
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    const ts::TempDir dir;
    const Job job = tilejoin2_job(dir.path());
    const auto [from, to] = swap.arrange(dir.path());
    Launch launch = launch_of(job, dir.path());
    if (!from.empty()) {
      launch.preload_faults = true;
      launch.environment.push_back("FAULT_RENAME_FROM=" + from);
      launch.environment.push_back("FAULT_RENAME_TO=" + to);
    }
    ts::expect_clean_exit(run(launch));
    Names expected = swap.left;
    expected.insert(expected.end(), job.pictures.begin(), job.pictures.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::files_below(dir.path()), expected);
    for (const std::string& name : job.pictures) EXPECT_TRUE(ts::read_file(dir / name) == reference.at(name)) << name;
    if (!from.empty() && !fs::is_symlink(dir / to)) {
      EXPECT_EQ(ts::read_file(dir / to), incoming) << to;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs through pipes, which have no size and cannot seek: read to their end, they give the
// pictures and refusals of the same bytes in files. Bash hands a pipe over as `<(...)`; a named
// pipe stands in for an input beside which the pictures go.

struct PipedRun {
  std::string name;
  bool second_program;
  std::vector<std::string> named_pipes;  // inputs turned into named pipes, fed from store/<input>
  std::string command;                   // after "$PROGRAM"
  std::string message;                   // empty: a complete run
};

TEST(PipedInputs, AreReadToTheirEndAsFilesAre) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash to hand over pipes with <(...)";
  const std::vector<PipedRun> runs = {
      {"tilejoin, layer table through <(...)", false, {}, "atlas.bmp <(cat atlas.map)", ""},
      {"tilejoin, atlas and layer table through named pipes", false, {"atlas.bmp", "atlas.map"},
       "atlas.bmp atlas.map", ""},
      {"tilejoin2, both atlases through <(...), one stored top-down", true, {},
       "<(cat in/a.bmp) <(cat in/b.bmp) 00007.dat", ""},
      {"tilejoin2, grid map through a named pipe", true, {"00007.dat"}, "in/a.bmp in/b.bmp 00007.dat", ""},
      {"tilejoin2, grid map cut inside the base grid", true, {}, "in/a.bmp in/b.bmp cut.dat",
       "cut.dat: Invalid grid map (6 bytes cannot hold a base grid of 4 x 4 cells and the patch count)\n"},
      {"tilejoin, atlas cut after its headers", false, {}, "cut.bmp atlas.map",
       "cut.bmp: Invalid BMP file (pixel data of 16384 bytes at offset 54 reaches past the end of the file)\n"},
  };
  const auto tilejoin_pictures = reference_pictures([](const fs::path& dir) { return tilejoin_job(dir); });
  const auto tilejoin2_pictures = reference_pictures([](const fs::path& dir) { return tilejoin2_job(dir); });
  for (const PipedRun& piped : runs) {
    SCOPED_TRACE(piped.name);
    const ts::TempDir dir;
    const Job job = piped.second_program ? tilejoin2_job(dir.path()) : tilejoin_job(dir.path());
    // The cut inputs come through named pipes fed with the first bytes of the whole ones.
    std::string feed;
    fs::create_directories(dir / "store");
    for (const std::string& input : piped.named_pipes) {
      fs::rename(dir / input, dir / "store" / fs::path(input).filename());
      ASSERT_EQ(::mkfifo((dir / input).c_str(), 0600), 0);
      feed += "cat store/" + fs::path(input).filename().string() + " > " + input + " & ";
    }
    const std::map<std::string, std::string> cuts = {{"cut.dat", "head -c 6 00007.dat"},
                                                     {"cut.bmp", "head -c 154 atlas.bmp"}};
    for (const auto& [name, source] : cuts) {
      if (piped.command.find(name) == std::string::npos) continue;
      ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
      feed += source + " > " + name + " & ";
    }
    // A feeder still waiting for its reader is ended with the run.
    const std::string script = feed + "\"$PROGRAM\" " + piped.command +
                               "; status=$?; kill $(jobs -p) 2>/dev/null; wait; exit $status";
    Launch launch;
    launch.program = "/bin/bash";
    launch.args = {"-c", script};
    launch.cwd = dir.path();
    launch.environment = {"PROGRAM=" + job.program};
    const ts::RunResult result = run(launch);
    if (!piped.message.empty()) {
      ts::expect_refusal(result, piped.message);
      continue;
    }
    ts::expect_clean_exit(result);
    const auto& reference = piped.second_program ? tilejoin2_pictures : tilejoin_pictures;
    for (const std::string& name : job.pictures) {
      ASSERT_TRUE(fs::exists(dir / name)) << name;
      EXPECT_TRUE(ts::read_file(dir / name) == reference.at(name)) << name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A run killed while it writes a large picture.

// Whether the file system of dir offers files without a name (O_TMPFILE).
bool unnamed_files_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Kill {
  std::string name;
  int signal_number;
  bool named_temporary;  // the file system offers no unnamed files
};

// A run killed in the middle of its pictures, written one at a time or at once (then with
// several of them in flight; with named temporary files the test waits until two exist), leaves
// no part of any of them.
TEST(KilledRuns, LeaveNoPartialPictureAndNoTemporaryFile) {
  const std::vector<Kill> kills = {
      {"SIGKILL", SIGKILL, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGTERM, named temporary file", SIGTERM, true},
      {"SIGINT, named temporary file", SIGINT, true},
      {"SIGHUP, named temporary file", SIGHUP, true},
  };
  for (const bool at_once : {false, true}) {
    if (at_once && tilekit::platform::usable_processors() < 2) {
      std::cout << "pictures at once not tried: one processor\n";
      continue;
    }
    for (const bool second_program : {false, true}) {
      for (const Kill& kill : kills) {
        SCOPED_TRACE(std::string(second_program ? "tilejoin2 -cleanup, " : "tilejoin, ") + kill.name +
                     (at_once ? ", pictures at once" : ", one picture at a time"));
        const ts::TempDir dir;
        // Only an unnamed file survives SIGKILL without a trace.
        if (kill.signal_number == SIGKILL && !unnamed_files_in(dir.path())) {
          std::cout << "SIGKILL case skipped: no unnamed files on the file system of " << dir.path() << "\n";
          continue;
        }
        // Pictures of 6030 x 6030 (tilejoin) and 5600 x 5600 (tilejoin2) pixels, over 120 MB each.
        const Job job = second_program ? tilejoin2_job(dir.path(), 350) : tilejoin_job(dir.path(), 200);
        ts::put_file(dir / job.pictures[0], older_picture);
        Launch launch = launch_of(job, dir.path());
        launch.one_processor = !at_once;
        if (kill.named_temporary) {
          launch.preload_faults = true;
          launch.environment.push_back("FAULT_NO_TMPFILE=1");
        }
        Child child(launch);
        // Stop it once the first picture is partly written (and, at once, a second one is begun).
        const std::size_t in_flight = at_once && kill.named_temporary ? 2 : 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        long long written = 0;
        while ((written = child.bytes_written()) >= 0 &&
               (written < (8 << 20) || ts::temporary_files(dir.path()).size() < in_flight) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_GE(written, 8 << 20) << "the run ended before it could be stopped";
        ASSERT_LT(written, 100 << 20) << "the first picture was almost complete";
        ::kill(child.pid(), kill.signal_number);
        const ts::RunResult result = child.wait();
        EXPECT_EQ(result.exit_code, 128 + kill.signal_number) << result.err;
        EXPECT_EQ(result.err, "");
        expect_left_on_disk(dir.path(), job, 0, job.pictures[0], {});
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The picture file: its temporary name, its directory, its permissions, and signals while it is
// given a name and moved into place. Cases run with unnamed files where the file system has them
// and with named temporary files (FAULT_NO_TMPFILE) alike.

void use_named_temporary(Launch& launch) {
  launch.preload_faults = true;
  launch.environment.push_back("FAULT_NO_TMPFILE=1");
}

const char* temporary_kind(bool named) { return named ? "named temporary file" : "unnamed file"; }

std::string temporary_name(pid_t pid, const std::string& suffix) {
  return ".tilejoin-" + std::to_string(pid) + "-" + suffix + ".tmp";
}

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

const Bytes planted_bytes = {'p', 'l', 'a', 'n', 't', 'e', 'd'};

TEST(TemporaryNames, NamesPlantedInAdvanceDoNotBlockTheRun) {
  // FAULT_RANDOM_FROM makes the random digits of the names tried abcdef00, abcdef01, ...
  constexpr std::uint32_t first_random = 0xabcdef00;
  std::vector<std::string> sequential;
  for (unsigned n = 0; n <= 1000; ++n) sequential.push_back(std::to_string(n));
  const auto random_names = [&](unsigned count) {
    std::vector<std::string> names;
    for (unsigned n = 0; n < count; ++n) names.push_back(hex8(first_random + n));
    return names;
  };
  struct Case {
    std::string name;
    std::vector<std::string> planted;  // suffixes of .tilejoin-<pid>-<suffix>.tmp
    bool foreseen_digits;
    std::string message;  // "" for a complete run
  };
  const std::vector<Case> cases = {
      {"the names numbered 0 to 1000", sequential, false, ""},
      {"99 of the 100 names tried", random_names(99), true, ""},
      {"all 100 names tried", random_names(100), true, "Could not open atlas+000.bmp (File exists)\n"},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(temporary_kind(named)) + ", " + c.name);
      const ts::TempDir dir;
      const Job job = tilejoin_job(dir.path());
      Launch launch = launch_of(job, dir.path());
      // One picture at a time, so that the first picture is the one that tries the names first.
      launch.one_processor = true;
      if (named) use_named_temporary(launch);
      if (c.foreseen_digits) {
        launch.preload_faults = true;
        launch.environment.push_back("FAULT_RANDOM_FROM=" + std::to_string(first_random));
      }
      // Where unnamed files work only a picture that replaces a file takes a temporary name.
      ts::put_file(dir / job.pictures[0], older_picture);
      const fs::path where = dir.path();
      launch.before_start = [&](pid_t pid) {
        for (const std::string& suffix : c.planted) {
          const int fd = ::open((where / temporary_name(pid, suffix)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (fd < 0 || ::write(fd, planted_bytes.data(), planted_bytes.size()) != 7 || ::close(fd) != 0) ::_exit(126);
        }
      };
      Child child(launch);
      const pid_t pid = child.pid();
      const ts::RunResult result = child.wait();
      Names expected = job.inputs;
      if (c.message.empty()) {
        ts::expect_clean_exit(result);
        expected.insert(expected.end(), job.pictures.begin(), job.pictures.end());
        EXPECT_NE(ts::read_file(dir / job.pictures[0]), older_picture);
      } else {
        ts::expect_refusal(result, c.message);
        expected.push_back(job.pictures[0]);
        EXPECT_EQ(ts::read_file(dir / job.pictures[0]), older_picture);
      }
      for (const std::string& suffix : c.planted) expected.push_back(temporary_name(pid, suffix));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ts::files_below(dir.path()), expected);
      for (const std::string& suffix : c.planted) {
        EXPECT_EQ(ts::read_file(dir / temporary_name(pid, suffix)), planted_bytes) << suffix;
      }
    }
  }
}

// On POSIX only '/' separates directories: a backslash is part of a file name, and whatever
// `x\` is, the pictures of x\y.bmp go into the working directory beside it, with the names and
// "auto" numbers that treat both separators alike.
TEST(PictureDirectory, ABackslashIsPartOfTheFileName) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, Launch&)> arrange;  // what stands under the name x\ .
  };
  const std::vector<Case> cases = {
      {"nothing named x\\", [](const fs::path&, Launch&) {}},
      {"a directory x\\ the run may not write into",
       [](const fs::path& dir, Launch& launch) {
         fs::create_directory(dir / "x\\");
         fs::permissions(dir / "x\\", fs::perms::owner_read | fs::perms::owner_exec);
         // The working directory and the inputs are the unprivileged run's to use.
         fs::permissions(dir, fs::perms::all);
         for (const auto& entry : fs::directory_iterator(dir)) {
           if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms::all);
         }
         launch.unprivileged = true;
       }},
      {"a file x\\", [](const fs::path& dir, Launch&) { ts::put_file(dir / "x\\", older_picture); }},
  };
  for (const bool second_program : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(second_program ? "tilejoin2, " : "tilejoin, ") + c.name);
      const ts::TempDir dir;
      Job job;
      if (second_program) {
        ts::put_file(dir / "00005.bmp", ts::make_atlas(32, 32));
        ts::put_file(dir / "00006.bmp", ts::make_atlas(32, 32));
        ts::put_file(dir / "x\\00007.dat", ts::encode_grid_map(stored({{0, 0, 2, 2}, {1, 1, 1, 1}})));
        job = {ts::tilejoin2_exe(), {"auto", "auto", "x\\00007.dat"}, {"00005.bmp", "00006.bmp", "x\\00007.dat"},
               {"x\\00007+000.bmp", "x\\00007+001.bmp"}};
      } else {
        ts::put_file(dir / "x\\y.bmp", ts::make_atlas(64, 64));
        ts::put_file(dir / "t", ts::encode_layer_table(stored({{0, 0, 2, 2}, {1, 1, 1, 1}})));
        job = {ts::tilejoin_exe(), {"x\\y.bmp", "t"}, {"t", "x\\y.bmp"}, {"x\\y+000.bmp", "x\\y+001.bmp"}};
      }
      Launch launch = launch_of(job, dir.path());
      c.arrange(dir.path(), launch);
      if (launch.unprivileged && !permissions_hold()) {
        std::cout << c.name << " skipped: as root without a user nobody\n";
        continue;
      }
      ts::expect_clean_exit(run(launch));
      if (fs::is_directory(dir / "x\\")) {
        EXPECT_TRUE(fs::is_empty(dir / "x\\"));
        fs::permissions(dir / "x\\", fs::perms::owner_all, fs::perm_options::add);
      }
      Names expected = job.inputs;
      expected.insert(expected.end(), job.pictures.begin(), job.pictures.end());
      if (fs::is_regular_file(dir / "x\\")) expected.push_back("x\\");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ts::files_below(dir.path()), expected);
      for (const std::string& picture : job.pictures) EXPECT_GT(ts::load_picture(dir / picture).width, 0u) << picture;
      if (fs::is_regular_file(dir / "x\\")) {
        EXPECT_EQ(ts::read_file(dir / "x\\"), older_picture);
      }
    }
  }
}

// A picture path as long as the system allows (4090 of at most 4095 bytes) is written, though
// a temporary name beside the picture would make a longer path.
TEST(PictureDirectory, APictureAsLongAsTheSystemAllowsIsWritten) {
  const auto reference = reference_pictures([](const fs::path& dir) { return tilejoin_job(dir); });
  for (const bool named : {false, true}) {
    SCOPED_TRACE(temporary_kind(named));
    const ts::TempDir dir;
    const std::string picture_name = "atlas+000.bmp";
    const std::size_t directory_length = 4090 - 1 - picture_name.size();
    std::string deep = dir.path().string();
    ASSERT_LT(deep.size() + 2, directory_length);
    while (deep.size() < directory_length) {
      const std::size_t segment = std::min<std::size_t>(200, directory_length - deep.size() - 1);
      deep += "/" + std::string(segment, 'd');
    }
    ASSERT_EQ(deep.size(), directory_length);
    const Job short_job = tilejoin_job(dir.path());
    ts::put_file(fs::path(deep) / "atlas.bmp", ts::read_file(dir / "atlas.bmp"));
    Launch launch = launch_of(short_job, dir.path());
    launch.args = {deep + "/atlas.bmp", "atlas.map"};
    if (named) use_named_temporary(launch);
    ts::expect_clean_exit(run(launch));
    ASSERT_EQ((deep + "/" + picture_name).size(), 4090u);
    for (const std::string& name : short_job.pictures) {
      EXPECT_TRUE(ts::read_file(fs::path(deep) / name) == reference.at(name)) << name;
    }
    Names expected = short_job.pictures;
    expected.push_back("atlas.bmp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::list_files(deep), expected);
  }
}

// A new picture has the permission of an ordinary new file, 0666 less the umask; a replaced
// picture keeps the permission bits of the file it replaces, without set-user and set-group id.
TEST(PicturePermissions, NewPicturesFollowTheUmaskReplacedOnesKeepTheirBits) {
  struct Case {
    int umask;
    int older_mode;  // of an older picture atlas+000.bmp; -1 for none
    fs::perms expected_first;
  };
  const std::vector<Case> cases = {
      {022, -1, fs::perms(0644)},
      {077, -1, fs::perms(0600)},
      {077, 0644, fs::perms(0644)},
      {0, 0604, fs::perms(0604)},
      {022, 06750, fs::perms(0750)},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << temporary_kind(named) << ", umask 0" << std::oct << c.umask
                                      << ", older picture 0" << c.older_mode);
      const ts::TempDir dir;
      const Job job = tilejoin_job(dir.path());
      if (c.older_mode >= 0) {
        ts::put_file(dir / job.pictures[0], older_picture);
        ASSERT_EQ(::chmod((dir / job.pictures[0]).c_str(), static_cast<mode_t>(c.older_mode)), 0);
      }
      Launch launch = launch_of(job, dir.path());
      launch.umask = c.umask;
      if (named) use_named_temporary(launch);
      ts::expect_clean_exit(run(launch));
      const auto mode_of = [&](const std::string& name) {
        return fs::status(dir / name).permissions() & (fs::perms::all | fs::perms::set_uid | fs::perms::set_gid);
      };
      EXPECT_EQ(mode_of(job.pictures[0]), c.expected_first);
      EXPECT_EQ(mode_of(job.pictures[1]), fs::perms(0666 & ~c.umask));
      EXPECT_NE(ts::read_file(dir / job.pictures[0]), older_picture);
    }
  }
}

// strace, where it is installed and may trace processes here; "" otherwise.
std::string usable_strace() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (::access(candidate, X_OK) != 0) continue;
    Launch probe;
    probe.program = candidate;
    probe.args = {"-f", "-o", "/dev/null", "/bin/true"};
    probe.cwd = fs::temp_directory_path();
    return run(probe).exit_code == 0 ? candidate : "";
  }
  return "";
}

// One traced call: the process, the call's name and its whole line.
struct TracedCall {
  pid_t pid;
  std::string name;
  std::string line;
};

// The calls of an strace log written with -f -o (lines "<pid> <call>(<arguments>) = <result>").
std::vector<TracedCall> traced_calls(const fs::path& log) {
  std::vector<TracedCall> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TracedCall call{};
    std::string rest;
    if (!(fields >> call.pid >> rest)) continue;
    const std::size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    call.name = rest.substr(0, paren);
    call.line = line;
    calls.push_back(call);
  }
  return calls;
}

// Runs the job under strace with the given options; the fault injection library, for named
// temporary files, goes to the program alone.
ts::RunResult run_traced(const std::string& strace, const Job& job, const fs::path& dir, bool named,
                         std::vector<std::string> options) {
  Launch launch = launch_of(job, dir);
  // One picture at a time: strace counts each thread's calls apart, and the call to hit must be
  // the same in every run.
  launch.one_processor = true;
  launch.program = strace;
  launch.args = {"-f", "-qq"};
#ifdef TILEJOIN_SANITIZED
  // LeakSanitizer cannot work in a traced process.
  options.insert(options.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
  if (named) {
    options.insert(options.end(), {"-E", std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY, "-E", "FAULT_NO_TMPFILE=1"});
  }
  launch.args.insert(launch.args.end(), options.begin(), options.end());
  launch.args.push_back(job.program);
  launch.args.insert(launch.args.end(), job.args.begin(), job.args.end());
  return run(launch);
}

// A signal that strace delivers to the program as one of its calls that gives a picture's file
// a temporary name (creating it, or linking the unnamed file) or moves it over the picture
// returns: the run ends by that signal and leaves no temporary file, only complete pictures and
// all its inputs. A first traced run finds the call to hit, and shows the temporary names. An
// unnamed file takes a temporary name only when it replaces a file, so those runs replace older
// pictures under every name, and leave each of them either older or complete.
TEST(InterruptedCommits, ASignalWhileTheFileIsNamedOrMovedLeavesNoTemporaryFile) {
  const std::string strace = usable_strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed or may not trace processes here";
  struct Hit {
    std::string name;
    bool named;           // with named temporary files
    std::string calls;    // the calls strace watches
    std::string mark;     // text in the line of the call that names or moves a picture's file
    std::size_t picture;  // 0-based index of the picture whose call is hit
  };
  const std::vector<Hit> hits = {
      {"link of the second picture to a temporary name", false, "linkat", "linkat(", 1},
      {"creation of the first picture's named file", true, "openat", "O_EXCL", 0},
      {"move of the second picture", false, "rename,renameat,renameat2", "rename", 1},
      {"move of the second picture from its named file", true, "rename,renameat,renameat2", "rename", 1},
  };
  for (const bool second_program : {false, true}) {
    const std::function<Job(const fs::path&)> make_job = [&](const fs::path& dir) {
      return second_program ? tilejoin2_job(dir) : tilejoin_job(dir);
    };
    const auto reference = reference_pictures(make_job);
    for (const Hit& hit : hits) {
      SCOPED_TRACE(std::string(second_program ? "tilejoin2 -cleanup, " : "tilejoin, ") + hit.name);
      const ts::TempDir scout_dir;
      if (!hit.named && !unnamed_files_in(scout_dir.path())) {
        std::cout << hit.name << " skipped: no unnamed files on the file system of " << scout_dir.path() << "\n";
        continue;
      }
      const auto put_older = [&](const fs::path& dir, const Job& job) {
        if (hit.named) return;
        for (const std::string& name : job.pictures) ts::put_file(dir / name, older_picture);
      };
      // The call to hit, counted as strace counts calls for injection: by the call's name.
      const Job scout = make_job(scout_dir.path());
      put_older(scout_dir.path(), scout);
      const fs::path log = scout_dir / "trace.log";
      ts::expect_clean_exit(run_traced(strace, scout, scout_dir.path(), hit.named,
                                       {"-o", log.string(), "-e", "trace=" + hit.calls}));
      std::map<std::string, unsigned> count_by_name;
      std::vector<std::string> temporary_names;
      std::string hit_call;
      unsigned hit_count = 0;
      for (const TracedCall& call : traced_calls(log)) {
        const unsigned count = ++count_by_name[call.name];
        const std::size_t at = call.line.find(".tilejoin-");
        if (at == std::string::npos || call.line.find(hit.mark) == std::string::npos) continue;
        if (temporary_names.size() == hit.picture) {
          hit_call = call.name;
          hit_count = count;
        }
        // The temporary name: the process id and 8 random lower-case hexadecimal digits.
        const std::string name = call.line.substr(at, call.line.find('"', at) - at);
        const std::string prefix = ".tilejoin-" + std::to_string(call.pid) + "-";
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.size(), prefix.size() + 12) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 8) << name;
        temporary_names.push_back(name);
      }
      ASSERT_EQ(temporary_names.size(), scout.pictures.size()) << "calls that name or move a picture's file";
      std::sort(temporary_names.begin(), temporary_names.end());
      EXPECT_EQ(std::adjacent_find(temporary_names.begin(), temporary_names.end()), temporary_names.end())
          << "two pictures had the same temporary name";

      for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal_number));
        const ts::TempDir dir;
        const Job job = make_job(dir.path());
        put_older(dir.path(), job);
        const std::string inject =
            "inject=" + hit_call + ":signal=" + std::to_string(signal_number) + ":when=" + std::to_string(hit_count);
        const ts::RunResult result =
            run_traced(strace, job, dir.path(), hit.named, {"-o", "/dev/null", "-e", "trace=" + hit_call, "-e", inject});
        EXPECT_EQ(result.exit_code, 128 + signal_number) << result.err;
        EXPECT_EQ(result.err, "");
        // The pictures before the one hit, and that one if it was moved before the signal came.
        std::size_t complete = hit.picture;
        if (hit.named) {
          if (fs::exists(dir / job.pictures[hit.picture])) ++complete;
          expect_left_on_disk(dir.path(), job, complete, "", reference);
          continue;
        }
        if (ts::read_file(dir / job.pictures[hit.picture]) != older_picture) ++complete;
        Names expected = job.inputs;
        expected.insert(expected.end(), job.pictures.begin(), job.pictures.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ts::files_below(dir.path()), expected);
        for (std::size_t k = 0; k < job.pictures.size(); ++k) {
          const Bytes& kept = k < complete ? reference.at(job.pictures[k]) : older_picture;
          EXPECT_TRUE(ts::read_file(dir / job.pictures[k]) == kept) << job.pictures[k];
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The largest maps and atlases the formats describe.

TEST(FormatLimits, SixtyFiveThousandLayersAreWalkedToTheLastOne) {
  {
    SCOPED_TRACE("tilejoin: 65535 layers, the last one painted");
    const ts::TempDir dir;
    ts::put_file(dir / "atlas.bmp", ts::make_atlas(64, 64));
    std::vector<Layer> layers(65535, Layer{0, 0, 0, 0});
    layers.back() = {0, 0, 1, 1};
    ts::put_file(dir / "atlas.map", ts::encode_layer_table(stored(layers)));
    ts::expect_clean_exit(ts::run_program(ts::tilejoin_exe(), {"atlas.bmp", "atlas.map", "65534"}, dir.path()));
    EXPECT_EQ(ts::list_files(dir.path()), (Names{"atlas+65534.bmp", "atlas.bmp", "atlas.map"}));
    const ts::Picture picture = ts::load_picture(dir / "atlas+65534.bmp");
    ASSERT_EQ(picture.width, 30u);
    EXPECT_EQ(picture.at(0, 0), ts::atlas_colour(1, 1));
  }
  {
    SCOPED_TRACE("tilejoin2: a base grid and 65535 patches sharing one record, the last one painted");
    const ts::TempDir dir;
    ts::put_file(dir / "a.bmp", ts::make_atlas(32, 32));
    ts::put_file(dir / "b.bmp", ts::make_atlas(32, 32));
    Bytes map = ts::encode_grid_map(stored({{0, 0, 1, 1}}));
    map.resize(4 + 2 + 2 * 65535 + 2);
    map[6] = 0xFF;  // patch count 65535 (after the single base cell)
    map[7] = 0xFF;
    map.resize(map.size() + 2);  // the record starts on a 4-byte boundary
    const std::size_t record = map.size();
    for (std::size_t k = 0; k < 65535; ++k) {
      map[8 + 2 * k] = static_cast<std::uint8_t>(record / 4);
      map[9 + 2 * k] = static_cast<std::uint8_t>(record / 4 >> 8);
    }
    for (const std::uint32_t v : {0u, 0u, 1u, 1u}) ts::put_u16(map, v);
    map.push_back(1);  // tile column 1, row 1
    map.push_back(1);
    ts::put_file(dir / "00007.dat", map);
    ts::expect_clean_exit(ts::run_program(ts::tilejoin2_exe(), {"a.bmp", "b.bmp", "00007.dat", "65535"}, dir.path()));
    EXPECT_EQ(ts::list_files(dir.path()), (Names{"00007+65535.bmp", "00007.dat", "a.bmp", "b.bmp"}));
    const ts::Picture picture = ts::load_picture(dir / "00007+65535.bmp");
    ASSERT_EQ(picture.width, 16u);
    EXPECT_EQ(picture.at(0, 0), ts::atlas_colour(16, 16));
  }
}

TEST(FormatLimits, LayersOfTheLargestSizeAreRefusedWithTheirTrueSize) {
  const ts::TempDir dir;
  ts::put_file(dir / "atlas.bmp", ts::make_atlas(64, 64));
  // Records only: the cells of a 65535 x 65535 layer would need 8 GiB.
  Bytes table = ts::encode_layer_table(stored({{0, 0, 0, 0}, {0, 0, 1, 1}}));
  table[16 + 12] = table[16 + 13] = table[16 + 14] = table[16 + 15] = 0xFF;
  ts::put_file(dir / "atlas.map", table);
  ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"atlas.bmp", "atlas.map"}, dir.path()),
                     "atlas.map: Invalid layer table (cells of layer 0, 8589672450 bytes at offset 48, reach past the "
                     "end of the file)\n");
  // Not painted, its cells are not read, but its extent still sizes the canvas.
  ts::expect_refusal(ts::run_program(ts::tilejoin_exe(), {"atlas.bmp", "atlas.map", "1"}, dir.path()),
                     "atlas.map: Map too large (a canvas of 1966050 x 1966050 pixels needs 4 GiB or more)\n");
  EXPECT_EQ(ts::list_files(dir.path()), (Names{"atlas.bmp", "atlas.map"}));
}

TEST(FormatLimits, ACanvasReachingTheLastCellIsPainted) {
  // 65535 cells of 16 pixels: pictures of 1048560 x 16 and 16 x 1048560 pixels.
  for (const bool across : {true, false}) {
    SCOPED_TRACE(across ? "across" : "down");
    const ts::TempDir dir;
    ts::put_file(dir / "a.bmp", ts::make_atlas(32, 32));
    ts::put_file(dir / "b.bmp", ts::make_atlas(32, 32));
    const Layer last = across ? Layer{65534, 0, 1, 1} : Layer{0, 65534, 1, 1};
    ts::put_file(dir / "00007.dat", ts::encode_grid_map(stored({{0, 0, 1, 1}, last})));
    ts::expect_clean_exit(ts::run_program(ts::tilejoin2_exe(), {"a.bmp", "b.bmp", "00007.dat", "1"}, dir.path()));
    // Read directly: the pictures are too large for the tests' general reader to be quick.
    const Bytes bmp = ts::read_file(dir / "00007+001.bmp");
    const std::uint32_t width = across ? 1048560 : 16;
    const std::uint32_t height = across ? 16 : 1048560;
    ASSERT_EQ(bmp.size(), 54 + std::size_t{width} * height * 4);
    const auto field = [&](std::size_t at) {
      return std::uint32_t{bmp[at]} | std::uint32_t{bmp[at + 1]} << 8 | std::uint32_t{bmp[at + 2]} << 16 |
             std::uint32_t{bmp[at + 3]} << 24;
    };
    EXPECT_EQ(field(18), width);
    EXPECT_EQ(field(22), height);
    // Pixel (x, y) from the top-left; rows are stored bottom-up.
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      return field(54 + (std::size_t{height - 1 - y} * width + x) * 4);
    };
    // The patch's one cell names tile (0, 0); the base grid is not in this picture.
    EXPECT_EQ(pixel(width - 16, height - 16), ts::atlas_colour(0, 0));
    EXPECT_EQ(pixel(width - 1, height - 1), ts::atlas_colour(15, 15));
    EXPECT_EQ(pixel(0, 0), 0u);
  }
}

TEST(FormatLimits, StackedAtlasesAreHeldOnce) {
#ifdef TILEJOIN_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  // Atlases of 4096 x 2048 and 4096 x 6144 pixels (32 and 96 MiB) stack into 128 MiB; the run
  // gets that and 64 MiB more of address space, less than a second copy of the atlases.
  constexpr std::uint32_t width = 4096;
  constexpr std::uint32_t first_rows = 2048;
  constexpr std::uint32_t second_rows = 6144;
  const auto atlas_of = [](std::uint32_t rows, std::uint32_t first_row) {
    ts::BmpFile file;
    file.width = width;
    file.height = static_cast<std::int32_t>(rows);
    file.rows.resize(std::size_t{width} * 4 * rows);
    // Pixel (x, y) of the combined atlas, from the top: x + 4096 y, stored bottom-up.
    for (std::uint32_t i = 0; i < rows; ++i) {
      std::uint8_t* row = file.rows.data() + std::size_t{rows - 1 - i} * width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t value = x + width * (first_row + i);
        std::memcpy(row + 4 * x, &value, 4);
      }
    }
    return ts::encode_bmp(file);
  };
  const ts::TempDir dir;
  ts::put_file(dir / "a.bmp", atlas_of(first_rows, 0));
  ts::put_file(dir / "b.bmp", atlas_of(second_rows, first_rows));
  // Two cells: tile (1, 0), at the top of the first atlas, and tile (2, 128), the first row of
  // tiles of the second.
  Bytes map = ts::encode_grid_map(stored({{0, 0, 2, 1}}));
  map[4] = 1;
  map[5] = 0;
  map[6] = 2;
  map[7] = 128;
  ts::put_file(dir / "00007.dat", map);
  Launch launch;
  launch.program = ts::tilejoin2_exe();
  launch.args = {"a.bmp", "b.bmp", "00007.dat"};
  launch.cwd = dir.path();
  launch.address_space_limit = (std::uint64_t{width} * 4 * (first_rows + second_rows)) + (std::uint64_t{64} << 20);
  ts::expect_clean_exit(run(launch));
  const ts::Picture picture = ts::load_picture(dir / "00007+000.bmp");
  ASSERT_EQ(picture.width, 32u);
  ASSERT_EQ(picture.height, 16u);
  EXPECT_EQ(picture.at(0, 0), 16u);
  EXPECT_EQ(picture.at(15, 15), 31u + width * 15);
  EXPECT_EQ(picture.at(16, 0), 32u + width * 2048);
  EXPECT_EQ(picture.at(31, 15), 47u + width * 2063);
#endif
}

TEST(FormatLimits, AnAtlasNearFourGigabytesIsRefusedBeforeItsPixelsAreAllocated) {
  // 32767 x 32767 pixels of 4 bytes: 4294705156 bytes of pixels, in a file of 54 + 64 bytes.
  ts::BmpFile file;
  file.width = 32767;
  file.height = 32767;
  file.rows.assign(64, 0);
  const ts::TempDir dir;
  ts::put_file(dir / "atlas.bmp", ts::encode_bmp(file));
  ts::put_file(dir / "atlas.map", ts::encode_layer_table(stored({{0, 0, 1, 1}})));
  Launch launch;
  launch.program = ts::tilejoin_exe();
  launch.args = {"atlas.bmp", "atlas.map"};
  launch.cwd = dir.path();
#ifndef TILEJOIN_SANITIZED
  // Sanitizers reserve address space of their own; elsewhere an allocation of the pixels would fail.
  launch.address_space_limit = std::uint64_t{1} << 30;
#endif
  ts::expect_refusal(run(launch), "atlas.bmp: Invalid BMP file (pixel data of 4294705156 bytes at offset 54 "
                                  "reaches past the end of the file)\n");
}

// ---------------------------------------------------------------------------------------------
// A run killed (SIGKILL, which no handler sees) between the steps that give a picture its name:
// the link of its file and the move over the picture (FAULT_KILL_BEFORE). An unnamed file for a
// new picture is linked straight to the picture's name, so no temporary name exists to be left;
// one that replaces a file is linked to a temporary name and moved, and a kill between the two
// leaves it there, whole, beside the older picture. A named temporary file (FAULT_NO_TMPFILE)
// has its name from the start. Every picture is whole, older or new, under whatever name.

TEST(KilledCommits, LeaveWholePicturesAndATemporaryFileOnlyBeforeAMove) {
  struct Case {
    std::string name;
    bool named;              // named temporary files
    int older;               // the picture that replaces an older one; -1 for none
    std::string kill;        // FAULT_KILL_BEFORE
    bool killed;             // false: the call is never made and the run completes
    std::size_t complete;    // pictures in place, whole and new
    int left_as_temporary;   // the picture left whole under a temporary name; -1 for none
  };
  const std::vector<Case> cases = {
      {"new pictures, before the first link", false, -1, "link:1", true, 0, -1},
      {"new pictures, before the first move", false, -1, "rename:1", false, 3, -1},
      {"the first replaces a file, before the first link", false, 0, "link:1", true, 0, -1},
      {"the first replaces a file, before the first move", false, 0, "rename:1", true, 0, 0},
      {"the second replaces a file, before the first move", false, 1, "rename:1", true, 1, 1},
      {"named files, new pictures, before the first move", true, -1, "rename:1", true, 0, 0},
      {"named files, the first replaces a file, before the first move", true, 0, "rename:1", true, 0, 0},
  };
  for (const bool second_program : {false, true}) {
    const std::function<Job(const fs::path&)> make_job = [&](const fs::path& dir) {
      Job job = second_program ? tilejoin2_job(dir) : tilejoin_job(dir);
      if (job.args.back() == "-cleanup") job.args.pop_back();
      return job;
    };
    const auto reference = reference_pictures(make_job);
    for (const bool at_once : {false, true}) {
      if (at_once && tilekit::platform::usable_processors() < 2) {
        std::cout << "pictures at once not tried: one processor\n";
        continue;
      }
      for (const Case& c : cases) {
        // Named temporary files of later pictures exist beside the first one's when written at once.
        if (c.named && at_once) continue;
        SCOPED_TRACE(std::string(second_program ? "tilejoin2, " : "tilejoin, ") + c.name +
                     (at_once ? ", pictures at once" : ", one picture at a time"));
        const ts::TempDir dir;
        if (!c.named && !unnamed_files_in(dir.path())) {
          std::cout << c.name << " skipped: no unnamed files on the file system of " << dir.path() << "\n";
          continue;
        }
        const Job job = make_job(dir.path());
        if (c.older >= 0) ts::put_file(dir / job.pictures[static_cast<std::size_t>(c.older)], older_picture);
        Launch launch = launch_of(job, dir.path());
        launch.one_processor = !at_once;
        launch.preload_faults = true;
        launch.environment.push_back("FAULT_KILL_BEFORE=" + c.kill);
        if (c.named) launch.environment.push_back("FAULT_NO_TMPFILE=1");
        const ts::RunResult result = run(launch);
        EXPECT_EQ(result.exit_code, c.killed ? 128 + SIGKILL : 0) << result.err;
        EXPECT_EQ(result.err, "");
        Names expected = job.inputs;
        for (std::size_t k = 0; k < c.complete; ++k) expected.push_back(job.pictures[k]);
        if (c.older >= static_cast<int>(c.complete)) expected.push_back(job.pictures[static_cast<std::size_t>(c.older)]);
        std::sort(expected.begin(), expected.end());
        Names named_files;
        Names temporary;
        for (const std::string& name : ts::files_below(dir.path())) {
          (name.rfind(".tilejoin-", 0) == 0 ? temporary : named_files).push_back(name);
        }
        EXPECT_EQ(named_files, expected);
        for (std::size_t k = 0; k < c.complete; ++k) {
          EXPECT_TRUE(ts::read_file(dir / job.pictures[k]) == reference.at(job.pictures[k])) << job.pictures[k];
        }
        if (c.older >= static_cast<int>(c.complete)) {
          EXPECT_EQ(ts::read_file(dir / job.pictures[static_cast<std::size_t>(c.older)]), older_picture);
        }
        EXPECT_EQ(temporary.size(), c.left_as_temporary >= 0 ? 1u : 0u) << ::testing::PrintToString(temporary);
        if (c.left_as_temporary >= 0 && temporary.size() == 1) {
          const std::string& picture = job.pictures[static_cast<std::size_t>(c.left_as_temporary)];
          EXPECT_TRUE(ts::read_file(dir / temporary[0]) == reference.at(picture)) << temporary[0] << " is not " << picture;
        }
      }
    }
  }
}

// Every signal that ends a process without a fault, and threads that cannot be started.

// The signals after which the programs remove their temporary files and end by the signal.
const std::vector<int> ending_signals = {SIGHUP,  SIGINT,    SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE};

// No core file from the signals whose default action dumps one (SIGQUIT, SIGXCPU).
void without_core_files(pid_t) {
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// Waits (at most a minute) until the child has written 8 MiB and a named temporary file exists;
// false when the child ended first or the first picture was almost complete.
bool picture_in_flight(const Child& child, const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long long written = 0;
  while ((written = child.bytes_written()) >= 0 && (written < (8 << 20) || ts::temporary_files(dir).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GE(written, 8 << 20) << "the run ended before it could be stopped";
  EXPECT_LT(written, 100 << 20) << "the first picture was almost complete";
  return written >= (8 << 20) && written < (100 << 20);
}

TEST(EndingSignals, EachRemovesTheTemporaryFileAndEndsTheRunBySignal) {
  for (const bool second_program : {false, true}) {
    for (const int signal_number : ending_signals) {
      SCOPED_TRACE(std::string(second_program ? "tilejoin2 -cleanup, " : "tilejoin, ") + ::strsignal(signal_number));
      const ts::TempDir dir;
      const Job job = second_program ? tilejoin2_job(dir.path(), 350) : tilejoin_job(dir.path(), 200);
      Launch launch = launch_of(job, dir.path());
      launch.one_processor = true;
      use_named_temporary(launch);
      launch.before_start = without_core_files;
      Child child(launch);
      ASSERT_TRUE(picture_in_flight(child, dir.path()));
      ::kill(child.pid(), signal_number);
      const ts::RunResult result = child.wait();
      EXPECT_EQ(result.exit_code, 128 + signal_number) << result.err;
      EXPECT_EQ(result.err, "");
      expect_left_on_disk(dir.path(), job, 0, "", {});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A full disk where space cannot be reserved (FAULT_NO_FALLOCATE), met by pictures written at
// once: the first picture in writing order to find the disk full drops the pictures after it,
// whose files are removed and give their space back, waits for the ones before it, and goes on
// alone from where its write failed; the rest are written one at a time. The run keeps the same
// pictures, and ends with the same message and status, on 1 and on 7 processors.

// Limits the calling process (a child about to start a program) to the first `count` processors
// it may run on; false when it cannot.
bool keep_to_processors(unsigned count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  return ::sched_setaffinity(0, sizeof kept, &kept) == 0;
}

// Eight pictures of 768 x 768 pixels (2.3 MB, several bands each).
Job eight_picture_job(const fs::path& dir, bool grid) {
  Job job;
  if (grid) {
    ts::put_file(dir / "in/a.bmp", ts::make_atlas(32, 32));
    ts::put_file(dir / "in/b.bmp", ts::make_atlas(32, 32, 32, true));
    std::vector<Layer> layers{{0, 0, 48, 48}};
    for (std::uint16_t k = 1; k < 8; ++k) layers.push_back({k, k, 8, 8});
    ts::put_file(dir / "00007.dat", ts::encode_grid_map(stored(layers)));
    job = {ts::tilejoin2_exe(), {"in/a.bmp", "in/b.bmp", "00007.dat"}, {"00007.dat", "in/a.bmp", "in/b.bmp"}, {}};
  } else {
    ts::put_file(dir / "atlas.bmp", ts::make_atlas(64, 64));
    std::vector<Layer> layers{{0, 0, 24, 24}};
    for (std::uint16_t k = 1; k < 8; ++k) layers.push_back({k, 0, 4, 24});
    ts::put_file(dir / "atlas.map", ts::encode_layer_table(stored(layers)));
    job = {ts::tilejoin_exe(), {"atlas.bmp", "atlas.map"}, {"atlas.bmp", "atlas.map"}, {}};
  }
  const std::string base = grid ? "00007" : "atlas";
  for (int k = 0; k < 8; ++k) job.pictures.push_back(base + "+00" + std::to_string(k) + ".bmp");
  return job;
}

TEST(UnreservedFullDisk, PicturesAtOnceKeepWhatOneAtATimeKeeps) {
  const unsigned at_once = std::min(7u, tilekit::platform::usable_processors());
  if (at_once < 2) GTEST_SKIP() << "one processor: pictures are written one at a time";
  if (at_once < 7) std::cout << "pictures at once on " << at_once << " processors, not 7\n";
  struct Case {
    const char* name;
    double pictures_free;  // the budget, in pictures
    std::size_t complete;  // one picture at a time
  };
  const Case cases[] = {
      {"room for half a picture", 0.5, 0},
      {"room for four and a half pictures", 4.5, 4},
      {"room for all but the end of the last picture", 7.9, 7},
  };
  for (const bool grid : {false, true}) {
    const std::function<Job(const fs::path&)> make_job = [grid](const fs::path& dir) {
      return eight_picture_job(dir, grid);
    };
    const auto reference = reference_pictures(make_job);
    const std::uint64_t picture_bytes = reference.begin()->second.size();
    for (const Case& c : cases) {
      for (const unsigned processors : {1u, at_once}) {
        SCOPED_TRACE(testing::Message() << (grid ? "tilejoin2, " : "tilejoin, ") << c.name << ", " << processors
                                        << " processors");
        const ts::TempDir dir;
        const Job job = make_job(dir.path());
        Launch launch = launch_of(job, dir.path());
        launch.preload_faults = true;
        launch.environment.push_back("FAULT_NO_FALLOCATE=1");
        const auto budget = static_cast<std::uint64_t>(static_cast<double>(picture_bytes) * c.pictures_free);
        launch.environment.push_back("FAULT_WRITE_BUDGET=" + std::to_string(budget));
        launch.before_start = [processors](pid_t) {
          if (!keep_to_processors(processors)) ::_exit(127);
        };
        ts::expect_refusal(run(launch), "Could not write " + job.pictures[c.complete] + " (No space left on device)\n");
        expect_left_on_disk(dir.path(), job, c.complete, "", reference);
      }
    }
  }
}

// Signals that the run was started with as ignored (nohup, a shell's background job) come while
// a picture is written and change nothing.
TEST(EndingSignals, ThoseInheritedAsIgnoredStayIgnored) {
  const ts::TempDir dir;
  const Job job = tilejoin_job(dir.path(), 200);
  Launch launch = launch_of(job, dir.path());
  launch.one_processor = true;
  use_named_temporary(launch);
  launch.before_start = [](pid_t) {
    for (const int signal_number : ending_signals) ::signal(signal_number, SIG_IGN);
  };
  Child child(launch);
  ASSERT_TRUE(picture_in_flight(child, dir.path()));
  for (const int signal_number : ending_signals) ::kill(child.pid(), signal_number);
  ts::expect_clean_exit(child.wait());
  Names expected = job.inputs;
  expected.insert(expected.end(), job.pictures.begin(), job.pictures.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ts::files_below(dir.path()), expected);
}

// When no thread, or only the first, can be started (FAULT_THREADS_FROM), the pictures written
// at once and the picture written alone on a second thread are written on the threads there are:
// the same pictures, no message.
TEST(ThreadFailures, TheProgramsWriteTheSamePicturesOnTheThreadsThatStart) {
  struct Case {
    const char* name;
    std::function<Job(const fs::path&)> make_job;
  };
  const Case cases[] = {
      {"tilejoin, a picture a layer", [](const fs::path& dir) { return tilejoin_job(dir, 64); }},
      {"tilejoin, one merged picture",
       [](const fs::path& dir) {
         Job job = tilejoin_job(dir, 64);
         job.args.insert(job.args.end(), {"0", "1", "2"});
         job.pictures = {"atlas+000+001+002.bmp"};
         return job;
       }},
      {"tilejoin2, a picture a layer",
       [](const fs::path& dir) {
         Job job = tilejoin2_job(dir, 64);
         job.args.pop_back();  // no -cleanup: the inputs stay
         return job;
       }},
  };
  for (const Case& c : cases) {
    const auto reference = reference_pictures(c.make_job);
    for (const unsigned first_failing : {1u, 2u}) {
      SCOPED_TRACE(c.name + (", threads fail from the " + std::to_string(first_failing)) + ". on");
      const ts::TempDir dir;
      const Job job = c.make_job(dir.path());
      Launch launch = launch_of(job, dir.path());
      launch.preload_faults = true;
      launch.environment.push_back(ts::fault_threads_from(first_failing));
      ts::expect_clean_exit(run(launch));
      expect_left_on_disk(dir.path(), job, job.pictures.size(), "", reference);
    }
  }
}

#ifdef TILEBATCH_EXE
// ---------------------------------------------------------------------------------------------
// tilebatch killed by SIGKILL while it names the pictures of a few hundred small maps: just
// before its nth link or move (FAULT_KILL_BEFORE), or stopped there (FAULT_STOP_BEFORE) and
// killed from outside. Over free names every picture is linked straight to its name, so no kill
// leaves a temporary file and no move is ever made; over the pictures of an earlier run each new
// one is linked to a temporary name and moved, and only a kill between the two leaves that one
// file. Every picture left is whole, new or earlier, and the report (one line a finished map,
// written as it finishes) is valid JSON that names only pictures in place.

constexpr std::size_t batch_maps = 300;  // two pictures each

std::string numbered(std::size_t n, const std::string& extension) {
  char text[32];
  std::snprintf(text, sizeof text, "%05zu", n);
  return text + extension;
}

// A width x height layer at (x, y) whose first six cells spell `seed` in base 4 (a tile each
// digit) and whose ninth cell is empty: every seed below 4096 paints a picture of its own.
reference::MapLayer batch_layer(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                                std::uint32_t seed) {
  reference::MapLayer layer{x, y, width, height, {}};
  for (std::uint32_t i = 0; i < std::uint32_t{width} * height; ++i) {
    const std::uint32_t digit = i < 6 ? (seed >> (2 * i)) & 3 : i % 4;
    layer.cells.push_back(i == 8 ? 0xFF : static_cast<std::uint8_t>(digit % 2));
    layer.cells.push_back(i == 8 ? 0xFF : static_cast<std::uint8_t>(digit / 2));
  }
  return layer;
}

// batch_maps maps in dir/maps, two layers each: tilejoin (atlas 2k+1.bmp, layer table 2k+2) or
// tilejoin2 (grid map 3k+2.dat, atlases 3k.bmp and 3k+1.bmp). `version` changes their cells,
// not the names of their pictures. Returns the inputs, relative to dir.
Names add_batch_maps(const fs::path& dir, bool grid, std::uint32_t version) {
  Names inputs;
  for (std::size_t k = 0; k < batch_maps; ++k) {
    const auto seed = static_cast<std::uint32_t>(2 * (k + version * batch_maps));
    std::vector<std::pair<std::string, Bytes>> files;
    if (grid) {
      files.emplace_back(numbered(3 * k, ".bmp"), ts::make_atlas(32, 32));
      files.emplace_back(numbered(3 * k + 1, ".bmp"), ts::make_atlas(32, 32, 32, true));
      files.emplace_back(numbered(3 * k + 2, ".dat"),
                         ts::encode_grid_map({batch_layer(0, 0, 3, 3, seed), batch_layer(1, 1, 2, 3, seed + 1)}));
    } else {
      files.emplace_back(numbered(2 * k + 1, ".bmp"), ts::make_atlas(64, 64));
      files.emplace_back(numbered(2 * k + 2, ""),
                         ts::encode_layer_table({batch_layer(0, 0, 3, 3, seed), batch_layer(1, 0, 2, 3, seed + 1)}));
    }
    for (const auto& [name, bytes] : files) {
      ts::put_file(dir / "maps" / name, bytes);
      inputs.push_back("maps/" + name);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// tilebatch over dir/maps, `jobs` maps at once (-j 1: one picture at a time, in the order of
// the maps), with its report in dir/report.json.
Launch batch_launch(const fs::path& dir, bool grid, const std::string& format, unsigned jobs) {
  Launch launch;
  launch.program = TILEBATCH_EXE;
  launch.args = {grid ? "tilejoin2" : "tilejoin", "-q", "-j", std::to_string(jobs), "-f", format,
                 "--report", "report.json", "maps"};
  launch.cwd = dir;
  return launch;
}

// The report's lines, each checked to be a whole line of JSON with the fields read here.
std::vector<nlohmann::json> batch_report(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  const Bytes bytes = ts::read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the report ends inside a line";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.size() == 1 && (parsed.contains("plan") || parsed.contains("end"))) continue;
    const bool usable = parsed.is_object() && parsed.contains("map") && parsed["map"].is_string() &&
                        parsed.contains("status") && parsed["status"].is_string() && parsed.contains("pictures") &&
                        parsed["pictures"].is_array();
    EXPECT_TRUE(usable) << "not a report line: " << line;
    if (usable) lines.push_back(parsed);
  }
  return lines;
}

// The pictures of a run over all the maps: their names in writing order at -j 1, and bytes.
struct BatchPictures {
  Names order;
  std::map<std::string, Bytes> bytes;
};

BatchPictures complete_batch(bool grid, const std::string& format, std::uint32_t version) {
  const ts::TempDir dir;
  add_batch_maps(dir.path(), grid, version);
  const ts::RunResult result = run(batch_launch(dir.path(), grid, format, 1));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  BatchPictures pictures;
  for (const nlohmann::json& line : batch_report(dir / "report.json")) {
    EXPECT_EQ(line["status"], "converted") << line.dump();
    for (const nlohmann::json& picture : line["pictures"]) {
      const std::string name = picture.get<std::string>();
      pictures.order.push_back(name);
      pictures.bytes[name] = ts::read_file(dir / name);
    }
  }
  EXPECT_EQ(pictures.order.size(), 2 * batch_maps);
  std::set<Bytes> distinct;
  for (const auto& picture : pictures.bytes) distinct.insert(picture.second);
  EXPECT_EQ(distinct.size(), pictures.bytes.size()) << "pictures alike: a temporary file would not tell which it is";
  return pictures;
}

// What a killed run left beside its inputs and report: the pictures whole as a complete run
// writes them now (`fresh`) or as the earlier run left them (`earlier`), and the temporary
// files, each named by the picture whose whole new bytes it holds. Any other file, or a picture
// that is neither, fails the test; so does a report line of a map whose pictures are not all new.
struct LeftBehind {
  Names fresh;
  Names earlier;
  Names temporary;
  std::size_t reported = 0;  // maps in the report
};

LeftBehind left_by_batch(const fs::path& dir, const Names& inputs, const BatchPictures& fresh,
                         const BatchPictures* earlier) {
  LeftBehind left;
  for (const std::string& name : ts::files_below(dir)) {
    if (name == "report.json" || std::binary_search(inputs.begin(), inputs.end(), name)) continue;
    const std::string file = fs::path(name).filename().string();
    const Bytes bytes = ts::read_file(dir / name);
    if (file.rfind(".tilejoin-", 0) == 0 && file.size() > 4 && file.substr(file.size() - 4) == ".tmp") {
      const auto whole = std::find_if(fresh.bytes.begin(), fresh.bytes.end(), [&](const auto& picture) {
        return fs::path(picture.first).parent_path() == fs::path(name).parent_path() && picture.second == bytes;
      });
      EXPECT_NE(whole, fresh.bytes.end()) << name << " holds no whole new picture";
      if (whole != fresh.bytes.end()) left.temporary.push_back(whole->first);
      continue;
    }
    const auto picture = fresh.bytes.find(name);
    if (picture == fresh.bytes.end()) {
      ADD_FAILURE() << "a stray file: " << name;
    } else if (bytes == picture->second) {
      left.fresh.push_back(name);
    } else if (earlier != nullptr && bytes == earlier->bytes.at(name)) {
      left.earlier.push_back(name);
    } else {
      ADD_FAILURE() << name << " is not a whole picture (" << bytes.size() << " bytes)";
    }
  }
  for (const nlohmann::json& line : batch_report(dir / "report.json")) {
    ++left.reported;
    EXPECT_EQ(line["status"], "converted") << line.dump();
    for (const nlohmann::json& picture : line["pictures"]) {
      const std::string name = picture.get<std::string>();
      EXPECT_TRUE(std::binary_search(left.fresh.begin(), left.fresh.end(), name))
          << "reported but not in place: " << name;
    }
  }
  std::sort(left.temporary.begin(), left.temporary.end());
  return left;
}

// The first n names of `order`, sorted.
Names first_of(const Names& order, std::size_t n) {
  Names names(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, order.size())));
  std::sort(names.begin(), names.end());
  return names;
}

// The whole bytes of the files without a name that the stopped process `pid` holds in `dir`.
std::vector<Bytes> unnamed_files_held(pid_t pid, const fs::path& dir) {
  std::vector<Bytes> files;
  const std::string prefix = fs::canonical(dir).string() + "/#";
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(descriptors)) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.rfind(prefix, 0) != 0 || target.find(" (deleted)") == std::string::npos) continue;
    files.push_back(ts::read_file(entry.path()));
  }
  return files;
}

// Runs the launch with the kill point `call`:`nth`, by FAULT_KILL_BEFORE, or when `from_outside`
// by FAULT_STOP_BEFORE and a SIGKILL sent once the run has stopped there; `at_stop` looks at
// the stopped run. Whether the point was reached is told by the exit status.
ts::RunResult run_killed(Launch launch, const std::string& call, std::size_t nth, bool from_outside,
                         const std::function<void(pid_t)>& at_stop) {
  launch.preload_faults = true;
  launch.environment.push_back(std::string(from_outside ? "FAULT_STOP_BEFORE=" : "FAULT_KILL_BEFORE=") + call + ":" +
                               std::to_string(nth));
  if (!from_outside) return run(launch);
  Child child(launch);
  if (child.wait_for_stop()) {
    at_stop(child.pid());
    ::kill(child.pid(), SIGKILL);
  }
  return child.wait();
}

// The formats this build writes: BMP, and PNG unless a run with it is refused.
std::vector<std::string> batch_formats() {
  std::vector<std::string> formats = {"bmp"};
  const ts::TempDir dir;
  fs::create_directories(dir / "maps");
  const ts::RunResult result = run(batch_launch(dir.path(), false, "png", 1));
  if (result.exit_code != 2) {
    formats.push_back("png");
  } else {
    std::cout << "PNG not tried: " << result.err;
  }
  return formats;
}

// Where a batch is killed (run_killed): before the nth call of `call`, by the fault library or,
// stopped there, from outside; `name` tells the case in the trace.
struct KillCase {
  std::string name;
  std::string call;
  std::size_t nth;
  bool from_outside;
};

// The trace of a killed run: the program, the format, the jobs and the case.
std::string kill_trace(bool grid, const std::string& format, unsigned jobs, const KillCase& c) {
  return (grid ? "tilejoin2, " : "tilejoin, ") + format + ", -j " + std::to_string(jobs) + ", " + c.name;
}

TEST(KilledBatches, OverFreeNamesLeaveNoTemporaryFile) {
  const ts::TempDir probe;
  if (!unnamed_files_in(probe.path())) GTEST_SKIP() << "no unnamed files on the file system of " << probe.path();
  const std::size_t middle = batch_maps + 1;
  const std::vector<KillCase> cases = {
      {"before the first link", "link", 1, false},
      {"before a link in the middle", "link", middle, false},
      {"stopped before a link in the middle, killed from outside", "link", middle, true},
      // No picture is moved: these runs are complete.
      {"before the first move", "rename", 1, false},
      {"stopped before the first move, killed from outside", "rename", 1, true},
  };
  for (const std::string& format : batch_formats()) {
    for (const bool grid : {false, true}) {
      const BatchPictures fresh = complete_batch(grid, format, 0);
      for (const unsigned jobs : {1u, 4u}) {
        for (const KillCase& c : cases) {
          SCOPED_TRACE(kill_trace(grid, format, jobs, c));
          const ts::TempDir dir;
          const Names inputs = add_batch_maps(dir.path(), grid, 0);
          const bool reached = c.call == "link";
          bool stopped = false;
          const ts::RunResult result =
              run_killed(batch_launch(dir.path(), grid, format, jobs), c.call, c.nth, c.from_outside, [&](pid_t pid) {
                stopped = true;
                // The picture to be linked is whole in its file without a name; no other file exists.
                const LeftBehind now = left_by_batch(dir.path(), inputs, fresh, nullptr);
                EXPECT_EQ(now.temporary, Names{});
                if (jobs != 1) return;
                EXPECT_EQ(now.fresh, first_of(fresh.order, c.nth - 1));
                const std::vector<Bytes> held = unnamed_files_held(pid, dir / "maps");
                ASSERT_EQ(held.size(), 1u);
                EXPECT_TRUE(held[0] == fresh.bytes.at(fresh.order[c.nth - 1])) << "the picture in flight is not whole";
              });
          EXPECT_EQ(result.exit_code, reached ? 128 + SIGKILL : 0) << result.err;
          EXPECT_EQ(stopped, reached && c.from_outside);
          const LeftBehind left = left_by_batch(dir.path(), inputs, fresh, nullptr);
          EXPECT_EQ(left.temporary, Names{});
          if (!reached) {
            EXPECT_EQ(left.fresh, first_of(fresh.order, fresh.order.size()));
            EXPECT_EQ(left.reported, batch_maps);
          } else if (jobs == 1) {
            EXPECT_EQ(left.fresh, first_of(fresh.order, c.nth - 1));
            EXPECT_EQ(left.reported, (c.nth - 1) / 2);
          } else {
            EXPECT_LT(left.fresh.size(), fresh.order.size());
          }
        }
      }
    }
  }
}

TEST(KilledBatches, OverEarlierPicturesLeaveOneTemporaryFileBeforeAMove) {
  const ts::TempDir probe;
  if (!unnamed_files_in(probe.path())) GTEST_SKIP() << "no unnamed files on the file system of " << probe.path();
  const std::size_t middle = batch_maps + 1;
  const std::vector<KillCase> cases = {
      {"before the first move", "rename", 1, false},
      {"before a move in the middle", "rename", middle, false},
      {"stopped before the first move, killed from outside", "rename", 1, true},
      {"before the first link", "link", 1, false},
  };
  for (const std::string& format : batch_formats()) {
    for (const bool grid : {false, true}) {
      const BatchPictures earlier = complete_batch(grid, format, 0);
      const BatchPictures fresh = complete_batch(grid, format, 1);
      for (const std::string& name : fresh.order) {
        ASSERT_FALSE(fresh.bytes.at(name) == earlier.bytes.at(name)) << name << " is the same in both runs";
      }
      for (const unsigned jobs : {1u, 4u}) {
        for (const KillCase& c : cases) {
          SCOPED_TRACE(kill_trace(grid, format, jobs, c));
          const ts::TempDir dir;
          add_batch_maps(dir.path(), grid, 0);
          const ts::RunResult first = run(batch_launch(dir.path(), grid, format, jobs));
          ASSERT_EQ(first.exit_code, 0) << first.err;
          // The maps change; --force converts them again whatever the times of the files.
          const Names inputs = add_batch_maps(dir.path(), grid, 1);
          Launch launch = batch_launch(dir.path(), grid, format, jobs);
          launch.args.insert(launch.args.begin() + 1, "--force");
          const ts::RunResult result = run_killed(launch, c.call, c.nth, c.from_outside, [](pid_t) {});
          EXPECT_EQ(result.exit_code, 128 + SIGKILL) << result.err;
          const LeftBehind left = left_by_batch(dir.path(), inputs, fresh, &earlier);
          // Every name keeps a whole picture, new or earlier.
          EXPECT_EQ(left.fresh.size() + left.earlier.size(), fresh.order.size());
          if (jobs == 1) {
            // In order: the pictures before the one killed are new, it is left under a temporary
            // name when the kill came before its move, and the rest are the earlier ones.
            const std::size_t done = c.call == "rename" ? c.nth - 1 : 0;
            EXPECT_EQ(left.fresh, first_of(fresh.order, done));
            EXPECT_EQ(left.temporary, c.call == "rename" ? Names{fresh.order[done]} : Names{});
            EXPECT_EQ(left.reported, done / 2);
          } else {
            // At most one picture in flight a job.
            EXPECT_LE(left.temporary.size(), jobs);
          }
        }
      }
    }
  }
}
#endif  // TILEBATCH_EXE

}  // namespace
