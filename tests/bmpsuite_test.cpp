// Conformance: every file of the BMP conformance folder (good, questionable and bad images) goes
// through read_bmp in a child process (bmp_probe). None may crash it; a refusal is one line naming
// the file; an accepted file yields the geometry and the rows that the test reads from the file
// itself. Which files the reader accepts follows from its rules: raw rows (compression 0, 3 or 6)
// under an information header of at least 40 bytes, a non-negative width, a height other than
// INT32_MIN, a size that fits in 32 bits and lies wholly inside the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// Absolute, as bmp_probe runs in another directory (on Windows, a path that begins with '/' is
// relative to the current drive).
const fs::path suite_dir = fs::absolute(BMPSUITE_DIR);

// Files as "<subfolder>/<name>", sorted; a single empty entry when the folder is absent, so that
// the run shows one skipped case instead of none.
std::vector<std::string> suite_files() {
  std::vector<std::string> files;
  std::error_code error;
  for (const char* group : {"g", "q", "b"}) {
    if (!fs::is_directory(suite_dir / group, error)) continue;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(suite_dir / group, error)) {
      if (entry.is_regular_file(error)) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files.push_back(std::string(group) + "/" + name);
  }
  if (files.empty()) files.push_back("");
  return files;
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  if (info.param.empty()) return "absent";
  std::string name = info.param.substr(0, info.param.rfind('.'));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::uint32_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16;
}

struct Headers {
  std::uint32_t pixel_offset = 0;
  std::uint32_t info_size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bit_count = 0;
  std::uint32_t compression = 0;
};

Headers parse_headers(const std::vector<std::uint8_t>& file) {
  Headers h;
  h.pixel_offset = u32_at(file, 10);
  h.info_size = u32_at(file, 14);
  h.width = static_cast<std::int32_t>(u32_at(file, 18));
  h.height = static_cast<std::int32_t>(u32_at(file, 22));
  h.bit_count = u16_at(file, 28);
  h.compression = u32_at(file, 30);
  return h;
}

bool raw_rows(std::uint32_t compression) { return compression == 0 || compression == 3 || compression == 6; }

// The line bmp_probe prints for a file the reader accepts, or "" for one it refuses. The rows are
// taken straight from the file: `height` rows of `stride` bytes from the pixel data offset, turned
// bottom row first when the file stores them top-down.
std::string expected_line(const std::vector<std::uint8_t>& file) {
  if (file.size() < 54) return "";
  const Headers h = parse_headers(file);
  if (h.info_size < 40 || h.width < 0 || h.height == INT32_MIN || !raw_rows(h.compression)) return "";
  const std::uint64_t bytes_per_pixel = h.bit_count / 8;
  const std::uint64_t height = h.height < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{h.height})
                                            : static_cast<std::uint64_t>(h.height);
  const std::uint64_t stride = (static_cast<std::uint64_t>(h.width) * bytes_per_pixel + 3) / 4 * 4;
  if (stride > UINT32_MAX || stride * height > UINT32_MAX) return "";
  const std::uint64_t byte_size = stride * height;
  if (h.pixel_offset > file.size() || byte_size > file.size() - h.pixel_offset) return "";

  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::uint64_t row = 0; row < height; ++row) {
    const std::uint64_t stored = h.height < 0 ? height - 1 - row : row;
    const std::uint64_t start = h.pixel_offset + stored * stride;
    for (std::uint64_t i = 0; i < stride; ++i) hash = (hash ^ file[start + i]) * 0x100000001b3u;
  }
  char line[128];
  std::snprintf(line, sizeof line, "%d %llu %llu %llu %llu %016llx\n", h.width, static_cast<unsigned long long>(height),
                static_cast<unsigned long long>(bytes_per_pixel), static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(byte_size), static_cast<unsigned long long>(hash));
  return line;
}

class BmpSuiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BmpSuiteTest, ReadOrRefusedCleanly) {
  if (GetParam().empty()) GTEST_SKIP() << "no BMP conformance folder at " << suite_dir;
  const fs::path path = suite_dir / GetParam();
  const std::vector<std::uint8_t> file = ts::read_file(path);
  const std::string expected = expected_line(file);

  const ts::RunResult run = ts::run_program(BMP_PROBE_EXE, {path.string()}, fs::temp_directory_path());
  ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 255) << "exit code " << run.exit_code << "\n" << run.err;
  if (!expected.empty()) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
  } else {
    EXPECT_EQ(run.exit_code, 255) << run.out;
    EXPECT_EQ(run.out, "");
    const std::string prefix = path.string() + ": Invalid BMP file (";
    EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
    EXPECT_TRUE(run.err.size() > 2 && run.err.substr(run.err.size() - 2) == ")\n") << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  // Good files with uncompressed rows of 8 to 32 bits and a full information header must read.
  if (GetParam().rfind("g/", 0) == 0 && file.size() >= 54) {
    const Headers h = parse_headers(file);
    if (h.info_size >= 40 && raw_rows(h.compression) &&
        (h.bit_count == 8 || h.bit_count == 16 || h.bit_count == 24 || h.bit_count == 32)) {
      EXPECT_EQ(run.exit_code, 0) << "good " << h.bit_count << "-bit file refused: " << run.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BmpSuiteTest, ::testing::ValuesIn(suite_files()), case_name);

}  // namespace
