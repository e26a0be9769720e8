// Shared helpers of the tilebatch tests.
#include "tilebatch_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

std::string tilebatch_exe() { return TILEBATCH_EXE; }

RunResult tilebatch(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(TILEBATCH_EXE, args, cwd);
}

std::vector<std::uint8_t> two_layer_table() {
  // Eight bytes make the four cells of a 2 x 2 layer, two bytes a cell. Both layers share them,
  // and the second starts at (1, 1), so it overlaps the first in one cell.
  const std::vector<std::uint8_t> cells{0, 0, 1, 0, 0xFF, 0xFF, 1, 0};
  return encode_layer_table({{0, 0, 2, 2, cells}, {1, 1, 2, 2, cells}});
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : lines_of(text)) {
    // With exceptions turned off by the last argument, a bad line gives a discarded value instead
    // of a throw, so the lines after it are still read.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    // The object must hold nothing but the one key: {"end": ...} alone is left out, while a line
    // with "end" beside another key is kept as a map line.
    const bool plan_or_end =
        parsed.is_object() && parsed.size() == 1 && (parsed.contains("plan") || parsed.contains("end"));
    if (parsed.is_discarded() || plan_or_end) continue;
    lines.push_back(parsed);
  }
  return lines;
}

#ifndef _WIN32
namespace {

// The program and `args`, then the NAME=value entries of `env` before the inherited environment,
// as texts and the pointer arrays of execve (built before the fork: the child only calls
// functions safe after forking a process with threads).
struct Command {
  Command(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    texts.emplace_back(TILEBATCH_EXE);
    texts.insert(texts.end(), args.begin(), args.end());
    env_texts = env;
    for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
    // The pointers are taken only once the vector of texts is full, since growing it could move
    // the strings. For the same reason a copy of a Command would still point into the original's
    // texts.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace

pid_t start_in_background(const std::vector<std::string>& args, const fs::path& dir, const BackgroundRun& run) {
  Command command(args, run.env);
  const pid_t child = ::fork();
  if (child == 0) {
    // The files are opened before chdir, because a relative `dir` would no longer lead to them
    // afterwards.
    const int out = run.out >= 0 ? run.out : ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = run.err >= 0 ? run.err : ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    if (run.one_processor && !keep_to_one_processor()) ::_exit(127);
    if (run.no_core) {
      const struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    }
    // The standard signals (SIGKILL and SIGSTOP refuse it, harmlessly); the real-time ones are
    // left to the C library.
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) ::signal(signal_number, SIG_DFL);
    // This must follow the loop that resets the signals, which would undo it. An ignored signal
    // stays ignored across execve, so the program starts with it.
    for (const int signal_number : run.ignored) ::signal(signal_number, SIG_IGN);
    // The signal mask also survives fork and execve, so a signal blocked in the calling thread
    // would stay blocked in the program.
    sigset_t none_blocked;
    sigemptyset(&none_blocked);
    ::sigprocmask(SIG_SETMASK, &none_blocked, nullptr);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(command.argv[0], command.argv.data(), command.envp.data());
    ::_exit(127);
  }
  EXPECT_GT(child, 0) << "fork failed";
  return child;
}

pid_t start_on_terminal(const std::vector<std::string>& args, const fs::path& dir, int& master,
                        const std::vector<std::string>& env) {
  Command command(args, env);
  struct winsize size {};
  size.ws_col = 100;
  size.ws_row = 24;
  // The child gets the terminal as its standard input, output and error, so no files are opened
  // here. Its signal settings stay as inherited, unlike in start_in_background.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(command.argv[0], command.argv.data(), command.envp.data());
    ::_exit(127);
  }
  return child;
}

int wait_for_end(pid_t child, const std::string& what) {
  int status = 0;
  // 60000 waits of 1 ms make the minute. waitpid with WNOHANG gives 0 while the child runs; once
  // it gives the child, the process is reaped and cannot be waited for again.
  for (int i = 0; i < 60000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ADD_FAILURE() << "tilebatch did not end" << (what.empty() ? "" : " ") << what;
  return status;
}

bool picture_in_flight(pid_t child, const fs::path& dir) {
  // 300000 waits of 200 microseconds make at least 60 seconds. After true or a timeout the child
  // is still to be waited for; after the early end it has been reaped here.
  for (int i = 0; i < 300000; ++i) {
    if (!temporary_files(dir).empty()) return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ADD_FAILURE() << "tilebatch ended before a picture was in flight, status " << status;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ADD_FAILURE() << "no picture in flight after a minute";
  return false;
}

void feed_pipe(const fs::path& pipe, const std::vector<std::uint8_t>& bytes) {
  // Opening a named pipe for writing only blocks until a reader opens it.
  const int fd = ::open(pipe.c_str(), O_WRONLY);
  if (fd < 0) return;
  std::size_t done = 0;
  // One write may take fewer bytes than asked: if 4096 went through, the next starts at offset
  // 4096. An error ends the loop without a test failure.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}
#endif

}  // namespace testing_support
