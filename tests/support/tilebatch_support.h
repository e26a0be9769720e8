// Shared helpers of the tilebatch tests: running the built tilebatch and reading its report, whose
// lines are JSON (nlohmann-json). Built only where tilebatch is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace testing_support {

// The path of the built tilebatch.
std::string tilebatch_exe();

// Runs the built tilebatch with `args` (its mode first) in directory `cwd`.
RunResult tilebatch(const std::vector<std::string>& args, const fs::path& cwd);

// A layer table of two layers of 2 x 2 cells over an atlas of 2 x 1 tiles: two pictures a map.
std::vector<std::uint8_t> two_layer_table();

// The map lines of a report parsed as JSON (its plan and end lines left out), with a test failure
// for each line that is not JSON (left out of the result).
std::vector<nlohmann::json> json_lines(const std::string& text);

#ifndef _WIN32
// How start_in_background starts tilebatch: the signals are at their defaults and none blocked,
// as an interactive shell leaves them, but for `ignored`.
struct BackgroundRun {
  std::vector<std::string> env;  // NAME=value entries put before the inherited environment
  std::vector<int> ignored;      // signals the run inherits as ignored (nohup, a background job)
  int out = -1;                  // descriptor for standard output; -1: the file stdout of the folder
  int err = -1;                  // descriptor for standard error; -1: the file stderr of the folder
  bool no_core = false;          // a core-file limit of 0, for runs that are killed
  bool one_processor = false;    // kept to the first processor it may run on
};

// Starts the built tilebatch with `args` (its mode first) in folder `dir` without waiting for it;
// its process, or -1 (with a test failure) when it could not be started. A child that cannot set
// itself up exits with status 127.
pid_t start_in_background(const std::vector<std::string>& args, const fs::path& dir, const BackgroundRun& run = {});

// Starts the built tilebatch with `args` in folder `dir` on a new pseudo-terminal of 100 x 24
// characters, `env` put before the inherited environment; its process (-1 when forkpty failed)
// and the terminal's controlling side in `master`.
pid_t start_on_terminal(const std::vector<std::string>& args, const fs::path& dir, int& master,
                        const std::vector<std::string>& env = {});

// Waits for the end of `child`; after a minute it is killed, which fails the test (the failure
// says `what`, the state the run was in). Returns its wait status.
int wait_for_end(pid_t child, const std::string& what = {});

// Waits (at most a minute) until a temporary file exists below dir; false, with a test failure,
// when the child ended first.
bool picture_in_flight(pid_t child, const fs::path& dir);

// Writes `bytes` into the named pipe `pipe` once (waiting for its reader), then closes it.
void feed_pipe(const fs::path& pipe, const std::vector<std::uint8_t>& bytes);
#endif

}  // namespace testing_support
