// Shared helpers of the tests: temporary directories, files, running the built programs, and
// building BMP files independently of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tilekit/bmp.h"
#include "tilekit/messages.h"
#include "tilekit/output_file.h"
#include "tilekit/text.h"

namespace testing_support {

namespace fs = std::filesystem;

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
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);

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

// A run that ended with 0 and printed nothing.
void expect_clean_exit(const RunResult& result);

// A run that ended with 255 after printing exactly `message` on standard error.
void expect_refusal(const RunResult& result, const std::string& message);

// Paths of the built programs.
std::string tilejoin_exe();
std::string tilejoin2_exe();

// Little-endian appenders.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value);

// A BMP file as the test describes it; `rows` are the pixel bytes exactly as stored in the file
// (row order and padding included) and `gap` the bytes between the headers and the rows (colour
// table, masks, extra header bytes). The pixel data offset is 14 + info_size + gap.size() unless
// `pixel_offset` is set.
struct BmpFile {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: stored top-down
  std::uint16_t bit_count = 32;
  std::uint32_t info_size = 40;
  std::uint32_t compression = 0;
  std::vector<std::uint8_t> gap;
  std::vector<std::uint8_t> rows;
  std::int64_t pixel_offset = -1;
};
std::vector<std::uint8_t> encode_bmp(const BmpFile& file);

// Deterministic, distinct test colour of atlas pixel (x, y): blue, green, red, alpha. Alpha is
// never 0, so decoders that treat all-zero alpha specially read it as stored.
std::uint32_t atlas_colour(std::uint32_t x, std::uint32_t y);

// An atlas BMP of the given size and depth (8, 16, 24 or 32 bits) whose pixel (x, y), counted
// from the top-left, holds the first bit_count / 8 bytes of atlas_colour(x, y). Stored bottom-up
// unless top_down is set.
std::vector<std::uint8_t> make_atlas(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count = 32,
                                     bool top_down = false);

// Byte j (0..3) of a packed colour: 0 blue, 1 green, 2 red, 3 alpha.
inline std::uint8_t colour_byte(std::uint32_t colour, unsigned j) { return static_cast<std::uint8_t>(colour >> (8 * j)); }

// A 32-bit uncompressed BMP picture as the programs write them, decoded by the tests' own reader:
// pixels top-down, one packed colour (b | g << 8 | r << 16 | a << 24) per pixel.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

// Reads a picture and checks its headers field by field against what the programs write
// (gtest failures on mismatch).
Picture load_picture(const fs::path& path);

// The same picture decoded by stb_image, a widely used independent decoder. Note that stb_image
// turns an alpha channel that is 0 everywhere into 255 everywhere.
Picture decode_with_stb(const fs::path& path);

}  // namespace testing_support
