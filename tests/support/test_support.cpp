// Shared helpers of the tests.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <utility>

#ifdef _WIN32
#include <process.h>
#include "tilekit/platform/windows_api.h"

#include "tilekit/platform/wide_text.h"
#else
#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace {

long current_process_id() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace

#ifdef _WIN32

namespace {

// Windows runs each death test in a new process that repeats the test from its start, so the
// directories it makes must get the names that the test's own process gave them. They are named
// after the test run, which such a process learns from its environment, the test, and their
// order within the test.
constexpr const char* test_run_variable = "TILEJOIN_TEST_RUN";

// `id` goes into the directory names; `inherited` tells TempDir whether finding a directory
// already there is expected.
struct TestRun {
  std::string id;
  bool inherited = false;  // a death test's process, repeating a test of the run
};

// The first call settles the run for the whole process. It either takes the id found in the
// environment or makes one up and puts it there, where processes started afterwards inherit it. A
// child started before that call would choose an id of its own.
const TestRun& test_run() {
  static const TestRun run = [] {
    if (const char* id = std::getenv(test_run_variable)) return TestRun{id, true};
    std::random_device seed;
    TestRun own{std::to_string(current_process_id()) + "-" + std::to_string(seed()), false};
    ::_putenv((std::string(test_run_variable) + "=" + own.id).c_str());
    return own;
  }();
  return run;
}

}  // namespace

// Builds the same name in the test's own process and in a process repeating the test: run id, hash
// of the test name, and position within the test.
TempDir::TempDir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test_name = test == nullptr ? "" : std::string(test->test_suite_name()) + "." + test->name();
  static std::string current_test;
  static unsigned count = 0;
  // Counting restarts with each new test. A repeating process runs just the one test and counts
  // from 0, so the numbers in the test's own process must start there as well.
  if (test_name != current_test) {
    current_test = test_name;
    count = 0;
  }
  const TestRun& run = test_run();
  std::ostringstream name;
  name << "tilejoin-test-" << run.id << "-" << std::hex << std::hash<std::string>{}(test_name) << "-" << count++;
  path_ = fs::temp_directory_path() / name.str();
  // The test's own process made it already when this is a death test's process.
  const bool created = fs::create_directory(path_);
  EXPECT_TRUE(created || run.inherited) << path_ << " exists already";
}

#else

// create_directory returns false when the name is taken, and the loop then draws another number.
// Other failures throw, so an unusable temporary folder does not keep it looping.
TempDir::TempDir() {
  std::random_device seed;
  const fs::path root = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = root / ("tilejoin-test-" + std::to_string(current_process_id()) + "-" + std::to_string(seed()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

#endif

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that tests may have taken away, so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); ++it) {
    // The iterator opens a directory only when it is next advanced, so access given back here
    // comes in time for the descent into it.
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The iterator yields what lies below path_, not path_ itself, and removing its entries needs
  // write access to it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // One read of the whole file: pictures reach tens of megabytes.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // On an error file_size returns the largest possible value, which must not be used as a length.
  std::vector<std::uint8_t> bytes(error ? 0 : static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Keeps what was really read. If the file could not be opened the count is 0, so the caller gets
  // an empty vector along with the failed expectation.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string text_of(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this function only; the calling test goes on unless it checks
  // for the failure.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The count passed on is raised by sanitizer_threads, so callers leave those threads out of n:
// with one such thread, n = 2 gives FAULT_THREADS_FROM=3.
std::string fault_threads_from(unsigned n) { return "FAULT_THREADS_FROM=" + std::to_string(n + sanitizer_threads); }

void put_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Opening a stream creates the file but not its parent folders.
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Folder names are taken relative to the workspace directory and may be nested, since
// create_directories makes each level.
Workspace::Workspace(std::string program, const std::vector<std::string>& folders) : program_(std::move(program)) {
  for (const std::string& folder : folders) fs::create_directories(dir_ / folder);
}

void Workspace::put(const std::string& name, const std::vector<std::uint8_t>& bytes) const { put_file(dir_ / name, bytes); }

std::vector<std::uint8_t> Workspace::read(const std::string& name) const { return read_file(dir_ / name); }

// The program starts inside the workspace, so relative names in `args` mean the same files as in
// put() and read().
RunResult Workspace::run(const std::vector<std::string>& args, std::uint64_t file_size_limit) const {
  return run_program(program_, args, dir_.path(), file_size_limit);
}

std::vector<std::string> Workspace::files(const std::string& sub) const {
  // Lists a single level, names only; all_files() goes down the tree and gives relative paths.
  return list_files(sub.empty() ? dir_.path() : dir_ / sub);
}

std::vector<std::string> Workspace::all_files() const { return files_below(dir_.path()); }

std::vector<std::string> list_files(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting is what lets tests compare the result with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string slurp_and_remove(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Closed before the removal, because Windows does not delete a file that is still held open this
  // way.
  in.close();
  std::error_code ignored;
  fs::remove(path, ignored);
  return text;
}

}  // namespace

#ifdef _WIN32

namespace {

// One argument as the runtime library's command-line parser reads it back: quoted when it holds
// blanks or quotes (or is empty), with quotes and the backslashes before them escaped.
std::string quote_argument(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) return text;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more added to escape the quote: one backslash and
    // a quote become three backslashes and a quote. Before any other character the run stays as it
    // was.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled to keep that quote from
  // being read as text.
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

HANDLE open_inheritable(const std::string& path, bool for_writing) {
  // TRUE makes the handle inheritable; without it the child would not receive its standard streams
  // through CreateProcessW.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileA(path.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                       for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The wide form of a UTF-8 text (empty if it is not UTF-8, which no test passes).
std::wstring wide_text(const std::string& text) {
  std::u16string units;
  if (!tilekit::utf16_from_utf8(text, units)) return {};
  // wchar_t is 16 bits on Windows, so the UTF-16 units carry over one by one, surrogate pairs
  // included.
  return std::wstring(units.begin(), units.end());
}

// The runtime library writes text streams with CR LF line ends; the tests compare LF texts.
std::string with_lf_line_ends(std::string text) {
  // Compacts in place, since `kept` cannot overtake i. Only a CR directly before an LF goes:
  // "a\r\nb\r" becomes "a\nb\r".
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

}  // namespace

#endif

// `attempts` includes the first start, so 4 allows three retries. Only `start_failure` is tried
// again; any other result, success included, is returned at once, and after the last attempt its
// error is returned.
std::uint32_t start_retrying(const std::string& program, std::uint32_t start_failure, int attempts,
                            const std::function<std::uint32_t()>& start) {
  std::uint32_t error = start();
  for (int attempt = 2; error == start_failure && attempt <= attempts; ++attempt) {
    std::fprintf(stderr, "run_program: %s did not start (error %u); starting it again, attempt %d of %d\n",
                 program.c_str(), static_cast<unsigned>(error), attempt, attempts);
    error = start();
  }
  return error;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                      std::uint64_t file_size_limit) {
  // The serial number keeps the captures of successive runs in one process apart, the process id
  // those of test programs running side by side.
  static int serial = 0;
  const fs::path capture = fs::temp_directory_path() /
                           ("tilejoin-capture-" + std::to_string(current_process_id()) + "-" + std::to_string(serial++));
  const std::string out_path = capture.string() + ".out";
  const std::string err_path = capture.string() + ".err";
  RunResult result;
#ifdef _WIN32
  // Windows has no per-process file size limit to pass on; tests that need one skip there.
  EXPECT_EQ(file_size_limit, 0u) << "file size limits are not available on Windows";
  // The program's name comes first on the command line, because the child takes its argv[0] from
  // there.
  std::string command_line = quote_argument(program);
  for (const std::string& arg : args) {
    command_line.push_back(' ');
    command_line += quote_argument(arg);
  }
  const HANDLE in = open_inheritable("NUL", false);
  const HANDLE out = open_inheritable(out_path, true);
  const HANDLE err = open_inheritable(err_path, true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION child{};
  const bool handles_open = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE;
  // The arguments are UTF-8, as the programs take them; the wide call passes names in any script.
  std::wstring wide_program = wide_text(program);
  // CreateProcessW may write into the command line it is given, so this has to be a modifiable
  // string and not a constant.
  std::wstring wide_command_line = wide_text(command_line);
  // Wine now and then fails to start a process before its program is loaded; CreateProcess then
  // fails with ERROR_INTERNAL_ERROR, and only that is tried again.
  const std::uint32_t error =
      !handles_open ? static_cast<std::uint32_t>(::GetLastError())
                    : start_retrying(program, ERROR_INTERNAL_ERROR, 4, [&]() -> std::uint32_t {
                        // TRUE lets the child inherit the three handles. A relative program path
                        // is not looked up in `cwd`, which only becomes the child's own directory.
                        if (::CreateProcessW(wide_program.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE,
                                             CREATE_NO_WINDOW, nullptr, cwd.c_str(), &startup, &child) != 0) {
                          return 0;
                        }
                        // Fetched right after the failed call, before the retry message is printed
                        // and could change the last error.
                        return static_cast<std::uint32_t>(::GetLastError());
                      });
  const bool started = handles_open && error == 0;
  EXPECT_TRUE(started) << "cannot run " << program << " (Windows error " << error << ")";
  // The child holds its own copies. These are closed before the captures are read and removed, and
  // also when the start failed.
  for (const HANDLE handle : {in, out, err}) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  if (started) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    // By the top four bits, 0xC0000005 is kept and becomes -1073741819, while 0xFFFFFFFF is cut to
    // its low byte, 255.
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    // exit(-1) ends a process with code 0xFFFFFFFF, which a POSIX caller sees as 255. A process
    // ended by an exception has an NTSTATUS code (0xC...), kept whole: negative here.
    result.exit_code = (code >> 28) == 0xC ? static_cast<int>(code) : static_cast<int>(code & 0xFF);
  }
  result.out = with_lf_line_ends(slurp_and_remove(out_path));
  result.err = with_lf_line_ends(slurp_and_remove(err_path));
#else
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_text is complete, since growing it could move the
  // strings. They stay valid until execv because argv_text outlives the call.
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  // In the child each failure leaves through _exit, which does not flush the stream buffers copied
  // from the parent or run its exit handlers. Code 127 is what a shell reports for a command it
  // cannot find.
  if (child == 0) {
    // Opened before chdir, so a relative temporary folder still means the parent's. A relative
    // program path, by contrast, is resolved by execv after the change, against `cwd`.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (file_size_limit != 0) {
      // SIGXFSZ as a shell leaves it: the programs themselves must keep it from ending the run.
      ::signal(SIGXFSZ, SIG_DFL);
      // The hard limit equals the soft one, so an ordinary process cannot raise it again; it stays
      // in force across execv.
      const struct rlimit limit = {file_size_limit, file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_GT(child, 0) << "fork failed";
  if (child > 0) {
    // A signal can interrupt the wait, which then returns -1 with the child still running, so it
    // is repeated.
    while (::waitpid(child, &status, 0) < 0) {
    }
    // Death by a signal is reported as shells do: signal 9 gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
#endif
  return result;
}

::testing::ExitedWithCode exited_with_failure() {
#ifdef _WIN32
  // Windows keeps the whole 32-bit exit code, so here -1 is compared as it stands.
  return ::testing::ExitedWithCode(-1);
#else
  // POSIX passes on only the low eight bits of the status, so exit(-1) arrives as 255.
  return ::testing::ExitedWithCode(255);
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line, but empty lines between others are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pads to at least five digits without cutting longer numbers: 42 gives 00042 and 123456 stays
// whole.
std::string numbered(long n, const std::string& extension) {
  char text[32];
  std::snprintf(text, sizeof text, "%05ld", n);
  return text + extension;
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms keep a failed listing from throwing. The loop ends at the first error,
  // and the check below reports it, with the names found so far still returned.
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    // A file removed since the folder was read (by a run still going) is left out. The name is
    // taken lexically: a symbolic link is listed under its own name, not its target's.
    std::error_code gone;
    // generic_string() writes forward slashes on Windows too, so one expected list serves both
    // platforms.
    if (it->is_regular_file(gone)) names.push_back(it->path().lexically_relative(dir).generic_string());
  }
  EXPECT_FALSE(error) << "cannot list " << dir << ": " << error.message();
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : files_below(dir)) {
    // The whole relative path is searched, so a file also counts when only a folder above it bears
    // the mark.
    if (contains(name, ".tilejoin-")) found.push_back(name);
  }
  return found;
}

// Anything printed, even alongside exit code 0, fails the check; the error text is shown with a
// wrong code.
void expect_clean_exit(const RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
}

void expect_refusal(const RunResult& result, const std::string& message) {
  // 255 is how run_program reports exit(-1) on both platforms. The message must match in full,
  // line end included.
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(result.err, message);
  EXPECT_EQ(result.out, "");
}

std::string tilejoin_exe() { return TILEJOIN_EXE; }
std::string tilejoin2_exe() { return TILEJOIN2_EXE; }

MapLayer tiled_layer(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                     std::uint32_t tiles_across, std::uint32_t tiles_down, std::uint32_t seed, std::uint32_t gap) {
  MapLayer layer{x, y, width, height, {}};
  for (std::uint32_t i = 0; i < std::uint32_t{width} * height; ++i) {
    // Steps through the tiles by 7, which reaches all of them unless their number is a multiple of
    // 7. With 4 x 2 tiles and seed 1, cell 2 gets t = 15 % 8 = 7, column 3 of row 1. The tile
    // count must not be 0.
    const std::uint32_t t = (i * 7 + seed) % (tiles_across * tiles_down);
    // gap = 5 with seed 1 empties cells 4, 9, 14 and so on; gap = 0 leaves none empty and is
    // tested first, as it cannot be a divisor.
    if (gap != 0 && (i + seed) % gap == 0) {
      layer.cells.push_back(0xFF);
      layer.cells.push_back(0xFF);
    } else {
      layer.cells.push_back(static_cast<std::uint8_t>(t % tiles_across));
      layer.cells.push_back(static_cast<std::uint8_t>(t / tiles_across));
    }
  }
  return layer;
}

Picture picture_of(const reference::Canvas& canvas) {
  Picture picture;
  picture.width = canvas.width;
  picture.height = canvas.height;
  picture.pixels.resize(std::size_t{canvas.width} * canvas.height);
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    // Canvas::pixel puts the first byte lowest, the same packing as u32 in load_picture, so
    // same_pixels can compare the two directly.
    for (std::uint32_t x = 0; x < canvas.width; ++x) picture.pixels[std::size_t{y} * canvas.width + x] = canvas.pixel(x, y);
  }
  return picture;
}

// Accepts one form of BMP: a 54-byte header, 32 bits a pixel, rows bottom-up. A wrong header field
// fails the test but reading goes on; only a wrong length ends it early.
Picture load_picture(const fs::path& path) {
  Picture picture;
  const std::vector<std::uint8_t> bytes = read_file(path);
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_GE(bytes.size(), 54u) << path;
  // The expectation above does not stop the function, and the header reads below index up to byte
  // 53.
  if (bytes.size() < 54) return picture;
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(u32(2), bytes.size()) << "file size field of " << path;
  EXPECT_EQ(u32(6), 0u);
  EXPECT_EQ(u32(10), 54u) << "pixel data offset of " << path;
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u16(26), 1u);
  EXPECT_EQ(u16(28), 32u);
  // Covers compression, image size, both resolutions and the two colour counts, all expected to be
  // 0.
  for (std::size_t at = 30; at < 54; at += 4) EXPECT_EQ(u32(at), 0u) << "header field at " << at;
  picture.width = u32(18);
  picture.height = u32(22);
  const std::size_t count = std::size_t{picture.width} * picture.height;
  EXPECT_EQ(bytes.size(), 54 + 4 * count) << path;
  // The size is set but the pixels stay empty, so same_pixels will report the difference in pixel
  // count.
  if (bytes.size() != 54 + 4 * count) return picture;
  picture.pixels.resize(count);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Turns the rows top-down: at height 3, y = 0 reads stored row 2, which begins at 54 + 2 x
    // width x 4.
    const std::size_t row = 54 + std::size_t{picture.height - 1 - y} * picture.width * 4;
    for (std::uint32_t x = 0; x < picture.width; ++x) picture.pixels[std::size_t{y} * picture.width + x] = u32(row + 4 * x);
  }
  return picture;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

::testing::AssertionResult same_pixels(const Picture& got, const Picture& want) {
  // Must come first, because the loop below uses one index for both pixel lists.
  if (got.width != want.width || got.height != want.height || got.pixels.size() != want.pixels.size()) {
    return ::testing::AssertionFailure() << "size " << got.width << " x " << got.height << " (" << got.pixels.size()
                                         << " pixels), expected " << want.width << " x " << want.height << " ("
                                         << want.pixels.size() << " pixels)";
  }
  std::size_t wrong = 0;
  auto failure = ::testing::AssertionFailure();
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    if (got.pixels[i] == want.pixels[i]) continue;
    // Only the first difference is spelled out; the others are just counted, which keeps the
    // message short for large pictures. At width 4, index 9 is named as pixel (1, 2).
    if (wrong++ == 0) {
      failure << "first wrong pixel (" << i % want.width << ", " << i / want.width << ") is " << hex(got.pixels[i])
              << ", expected " << hex(want.pixels[i]) << "; ";
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return failure << wrong << " of " << got.pixels.size() << " pixels wrong";
}

// Checks the file with two separate readers, so a mistake shared by the writer and load_picture
// can still show up in stb_image. Returns what load_picture read, or an empty picture if the file
// is missing.
Picture expect_picture(const fs::path& path, const Picture& want) {
  SCOPED_TRACE(path.string());
  if (!fs::is_regular_file(path)) {
    ADD_FAILURE() << "missing picture";
    return {};
  }
  const Picture got = load_picture(path);
  EXPECT_TRUE(same_pixels(got, want)) << "read by the tests' reader";
  if (want.pixels.empty()) return got;
  Picture stb_want = want;
  // stb_image takes a 32-bit BMP whose alpha is 0 throughout as opaque, so 0x00112233 is expected
  // back as 0xFF112233. A single non-zero alpha makes it return all of them as stored.
  if (std::all_of(want.pixels.begin(), want.pixels.end(), [](std::uint32_t p) { return p >> 24 == 0; })) {
    for (std::uint32_t& p : stb_want.pixels) p |= 0xFF000000u;
  }
  EXPECT_TRUE(same_pixels(decode_with_stb(path), stb_want)) << "decoded by stb_image";
  return got;
}

#ifndef _WIN32
bool keep_to_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Starts from the processors already allowed, as processor 0 may not be among them. On success
  // the set holds at least one, so the search that follows ends.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  std::size_t first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  // The setting stays after the return and is inherited by threads and child processes created
  // later.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Drains the terminal before waiting for the child: the other way round, a child with much output
// would block on a full terminal buffer and never exit. Closes `master`, so the caller must not
// use it again.
std::string read_terminal(int master, pid_t child, int& status) {
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  // Receives the raw wait status, to be taken apart with WIFEXITED and its companions.
  status = 0;
  ::waitpid(child, &status, 0);
  return shown;
}
#endif

}  // namespace testing_support
