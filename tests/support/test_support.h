// Shared helpers of the tests: temporary directories, files, running the built programs, reading
// the pictures they write; the input files and reference painters come from the reference library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "reference/fixtures.h"
#include "reference/painters.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/program/messages.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/base/text.h"

namespace testing_support {

namespace fs = std::filesystem;

// The threads that ThreadSanitizer's runtime adds to a process of a build under it (the tests and
// the programs are built alike): one, which it starts through pthread_create just before the
// first thread the process starts itself. None in other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr unsigned sanitizer_threads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr unsigned sanitizer_threads = 1;
#else
inline constexpr unsigned sanitizer_threads = 0;
#endif
#else
inline constexpr unsigned sanitizer_threads = 0;
#endif

// The environment entry that makes the fault library fail the nth thread a program starts itself
// (counted from 1) and every one after it: FAULT_THREADS_FROM, past the sanitizer's thread.
std::string fault_threads_from(unsigned n);

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> read_file(const fs::path& path);
// read_file as text.
std::string text_of(const fs::path& path);
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);
// write_file, making the folders of the path first.
void put_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);

// Names of the regular files in a directory (not recursive), sorted.
std::vector<std::string> list_files(const fs::path& directory);

struct RunResult {
  // As a POSIX shell sees it: 255 for exit(-1); 128 + n for signal n. On Windows the low 8 bits of
  // the exit code (255 for exit(-1) too), or the whole negative code of a process that an
  // exception ended.
  int exit_code = -1;
  std::string out;  // on Windows with CR LF line ends turned into LF
  std::string err;
};

// Runs a program with arguments (argv[0] is the program path) in directory `cwd`. A non-zero
// file_size_limit caps the size of every file the program writes (RLIMIT_FSIZE, with SIGXFSZ at
// its default action, which would end the program unless it ignores the signal itself); POSIX
// only, as Windows has no such limit.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                      std::uint64_t file_size_limit = 0);

// Calls start, which starts a process and returns 0 or the system's error code, until it returns
// anything but start_failure (an error that means the process never ran), at most `attempts`
// times; each new attempt is announced on standard error. Returns the last result.
std::uint32_t start_retrying(const std::string& program, std::uint32_t start_failure, int attempts,
                            const std::function<std::uint32_t()>& start);

// A fresh folder for end-to-end runs of one program: files put in it, the program run in it, its
// files listed and read; removed with its contents when the object goes.
class Workspace {
 public:
  // `program` is the path of the program that run() starts; `folders` are made at once.
  explicit Workspace(std::string program, const std::vector<std::string>& folders = {});

  const fs::path& path() const { return dir_.path(); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

  // Writes a file at `name` (relative), making its folders.
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> read(const std::string& name) const;

  // Runs the program with `args` in the folder (see run_program).
  RunResult run(const std::vector<std::string>& args, std::uint64_t file_size_limit = 0) const;

  // The names of the regular files in the folder `sub` of it (in the workspace itself when empty),
  // sorted; those of the regular files below it, relative ("maps/00123.dat"), sorted.
  std::vector<std::string> files(const std::string& sub = "") const;
  std::vector<std::string> all_files() const;

 private:
  TempDir dir_;
  std::string program_;
};

// Death-test predicate for a process that ended through exit(-1): status 255 on POSIX, the whole
// exit code 0xFFFFFFFF on Windows.
::testing::ExitedWithCode exited_with_failure();

// Runs `step` as the programs' main runs theirs, for death tests of toolkit calls: a refusal
// prints its message line on standard error and ends the process with -1.
template <typename Step>
void as_program(Step step) {
  tilekit::clean_up_on_interruption();
  try {
    step();
  } catch (const tilekit::Failure& failure) {
    tilekit::print_message(failure.what());
    std::exit(-1);
  }
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

bool contains(const std::string& text, const std::string& part);

// A data set's file name: n in five digits, then `extension` (numbered(41, ".bmp") is "00041.bmp").
std::string numbered(long n, const std::string& extension);

// The names of the regular files below `dir`, relative, sorted.
std::vector<std::string> files_below(const fs::path& dir);

// Those of them named like the programs' temporary files (".tilejoin-" in the name).
std::vector<std::string> temporary_files(const fs::path& dir);

// A run that ended with 0 and printed nothing.
void expect_clean_exit(const RunResult& result);

// A run that ended with 255 after printing exactly `message` on standard error.
void expect_refusal(const RunResult& result, const std::string& message);

// Paths of the built programs.
std::string tilejoin_exe();
std::string tilejoin2_exe();

// The input files of the reference library, under the names the tests use.
using reference::AtlasColour;
using reference::BmpFile;
using reference::MapLayer;
using reference::atlas_colour;
using reference::colour_byte;
using reference::encode_bmp;
using reference::encode_grid_map;
using reference::encode_layer_table;
using reference::make_atlas;
using reference::put_u16;
using reference::put_u32;

// A layer of width x height cells at (x, y) whose tiles cycle through the tiles_across x
// tiles_down tiles of an atlas from `seed` on, with an empty cell every `gap` cells (none for 0).
MapLayer tiled_layer(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                     std::uint32_t tiles_across, std::uint32_t tiles_down, std::uint32_t seed, std::uint32_t gap = 5);

// A 32-bit uncompressed BMP picture as the programs write them, decoded by the tests' own reader:
// pixels top-down, one packed colour (b | g << 8 | r << 16 | a << 24) per pixel.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

// The picture a reference painter painted.
Picture picture_of(const reference::Canvas& canvas);

// Reads a picture and checks its headers field by field against what the programs write
// (gtest failures on mismatch).
Picture load_picture(const fs::path& path);

// A BMP or PNG picture decoded by stb_image, a widely used independent decoder: its pixels packed
// as Picture holds them, and the channels the file stores (3: no alpha, which stb_image decodes
// as 255; 4: alpha). Empty, with a test failure, when stb_image refuses the file. Note that
// stb_image turns an alpha channel of a BMP file that is 0 everywhere into 255 everywhere.
struct StbPicture {
  Picture picture;
  int channels = 0;
};
StbPicture decode_with_stb(const std::vector<std::uint8_t>& bytes);

// The picture of a file decoded by stb_image.
Picture decode_with_stb(const fs::path& path);

// A packed colour in hexadecimal, eight digits ("0x00ff8040").
std::string hex(std::uint32_t value);

// Success when the two pictures have the same size and pixels; otherwise the size, or the first
// wrong pixel and how many pixels are wrong.
::testing::AssertionResult same_pixels(const Picture& got, const Picture& want);

// Checks a written picture against `want`: it exists, its headers are those the programs write,
// and its pixels read by the tests' reader and decoded by stb_image (which reads an alpha byte
// that is 0 in every pixel as 255; it refuses pictures without pixels) are those of `want`.
// Returns the picture as the tests' reader read it (empty when it is missing).
Picture expect_picture(const fs::path& path, const Picture& want);

#ifndef _WIN32
// Limits the calling process (a child about to start a program) to the first processor it may
// run on, so that the program writes one picture at a time; false when it cannot.
bool keep_to_one_processor();

// Reads what `child` shows on the pseudo-terminal whose master side is `master` until the child
// closes the terminal, then closes `master` and waits for the child, whose wait status goes into
// `status`.
std::string read_terminal(int master, pid_t child, int& status);
#endif

}  // namespace testing_support
