// Writing BMP files: every write flag, the colour table rules and the failure paths of write_bmp,
// and write_bmp_bands against write_bmp; each written file compared byte for byte with headers and
// rows spelled out here.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#endif
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

::testing::Matcher<const std::string&> exactly(const std::string& text) { return {text}; }

// The two headers as a BMP writer of this project stores them: every field not named here is 0.
Bytes headers(std::uint32_t file_size, std::uint32_t pixel_offset, std::uint32_t width, std::uint32_t height,
              std::uint32_t bit_count) {
  Bytes out = {'B', 'M'};
  ts::put_u32(out, file_size);
  ts::put_u32(out, 0);  // reserved
  ts::put_u32(out, pixel_offset);
  ts::put_u32(out, 40);  // information header size
  ts::put_u32(out, width);
  ts::put_u32(out, height);
  ts::put_u16(out, 1);  // planes
  ts::put_u16(out, bit_count);
  for (int field = 0; field < 6; ++field) ts::put_u32(out, 0);  // compression .. colours important
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The built-in colour table: 256 grey entries, blue = green = red = i.
Bytes grey_ramp() {
  Bytes ramp;
  for (unsigned i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    ramp.insert(ramp.end(), {v, v, v, 0});
  }
  return ramp;
}

// Byte-for-byte comparison that names the first differing offset instead of printing both files.
::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto failure = ::testing::AssertionFailure();
  failure << "file of " << actual.size() << " bytes, expected " << expected.size() << "; first difference at byte "
          << at;
  if (at < actual.size() && at < expected.size()) {
    failure << ": " << int{actual[at]} << " instead of " << int{expected[at]};
  }
  return failure;
}

class WriteBmpTest : public ::testing::Test {
 protected:
  // Writes out.bmp through the short form and returns its bytes; the directory then holds that file
  // only, so no temporary file stayed behind.
  Bytes write(const Bytes& pixels, std::uint32_t byte_size, std::uint32_t width, std::uint32_t height,
              std::uint32_t bytes_per_pixel, std::uint32_t flags) {
    tilekit::write_bmp(path(), pixels.data(), byte_size, width, height, bytes_per_pixel, flags);
    return written();
  }

  Bytes write_with_palette(const Bytes& pixels, std::uint32_t width, std::uint32_t height,
                           std::uint32_t bytes_per_pixel, std::uint32_t palette_count, const std::uint8_t* palette,
                           std::uint32_t flags) {
    tilekit::write_bmp(path(), pixels.data(), static_cast<std::uint32_t>(pixels.size()), width, height,
                       bytes_per_pixel, palette_count, palette, flags);
    return written();
  }

  std::string path() const { return (dir_ / "out.bmp").string(); }

  Bytes written() const {
    EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.bmp"});
    return ts::read_file(dir_ / "out.bmp");
  }

  ts::TempDir dir_;
};

// Byte sources. Pixel bytes count up per row; padding bytes (0xA_, 0xB_) differ from pixel bytes.
// 2 x 2 at 4 bytes per pixel, stride 8.
const Bytes rgba_2x2 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
// 3 x 2 at 3 bytes per pixel, stride 12 with 3 padding bytes.
const Bytes rgb_3x2 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xA1, 0xA2, 0xA3,
                       0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0xB1, 0xB2, 0xB3};
// The same pixels with packed rows, 9 bytes apart.
const Bytes rgb_3x2_packed = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                              0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
// 3 x 2 at 2 bytes per pixel, stride 8.
const Bytes rgb16_3x2 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA1, 0xA2,
                         0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xB1, 0xB2};
// 2 x 1 at 5 bytes per pixel, stride 12.
const Bytes wide_2x1 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xA1, 0xA2};

struct FlagCase {
  const char* name;
  const Bytes* source;
  std::uint32_t byte_size;
  std::uint32_t width, height, bytes_per_pixel;
  std::uint32_t flags;
  Bytes rows;  // pixel data expected in the file
};

Bytes with_junk(const Bytes& source, std::size_t size) {
  Bytes out = source;
  out.resize(size, 0xEE);
  return out;
}

const Bytes rgb_3x2_packed_long = with_junk(rgb_3x2_packed, 1000);

const std::vector<FlagCase>& flag_cases() {
  static const std::vector<FlagCase> cases = {
      // No rearrangement: exactly the caller's byte_size bytes, padding included.
      {"flags 0", &rgba_2x2, 16, 2, 2, 4, 0, rgba_2x2},
      {"flags 0, short byte_size", &rgba_2x2, 12, 2, 2, 4, 0, Bytes(rgba_2x2.begin(), rgba_2x2.begin() + 12)},
      {"flags 0, 3 bytes per pixel", &rgb_3x2, 24, 3, 2, 3, 0, rgb_3x2},
      // Row order reversed.
      {"flags 1", &rgba_2x2, 16, 2, 2, 4, 1,
       {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"flags 1, padded rows", &rgb_3x2, 24, 3, 2, 3, 1,
       {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0xB1, 0xB2, 0xB3,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xA1, 0xA2, 0xA3}},
      // Bytes 0 and 2 exchanged.
      {"flags 2", &rgba_2x2, 16, 2, 2, 4, 2,
       {0x03, 0x02, 0x01, 0x04, 0x07, 0x06, 0x05, 0x08, 0x13, 0x12, 0x11, 0x14, 0x17, 0x16, 0x15, 0x18}},
      {"flags 2, 3 bytes per pixel", &rgb_3x2, 24, 3, 2, 3, 2,
       {0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0xA1, 0xA2, 0xA3,
        0x13, 0x12, 0x11, 0x16, 0x15, 0x14, 0x19, 0x18, 0x17, 0xB1, 0xB2, 0xB3}},
      {"flags 2|1", &rgba_2x2, 16, 2, 2, 4, 3,
       {0x13, 0x12, 0x11, 0x14, 0x17, 0x16, 0x15, 0x18, 0x03, 0x02, 0x01, 0x04, 0x07, 0x06, 0x05, 0x08}},
      // With 2 bytes per pixel the swap does not count: no copy, the caller's byte_size bytes.
      {"flags 2, 2 bytes per pixel", &rgb16_3x2, 14, 3, 2, 2, 2, Bytes(rgb16_3x2.begin(), rgb16_3x2.begin() + 14)},
      {"flags 2|1, 2 bytes per pixel", &rgb16_3x2, 16, 3, 2, 2, 3,
       {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xB1, 0xB2, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA1, 0xA2}},
      // Packed source rows, written out to the stride with zero padding; byte_size only has to cover them.
      {"flags 4", &rgb_3x2_packed, 18, 3, 2, 3, 4,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0, 0, 0,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0, 0, 0}},
      {"flags 4, large byte_size", &rgb_3x2_packed_long, 1000, 3, 2, 3, 4,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0, 0, 0,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0, 0, 0}},
      {"flags 4|1", &rgb_3x2_packed, 18, 3, 2, 3, 5,
       {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0, 0, 0,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0, 0, 0}},
      {"flags 4|2|1", &rgb_3x2_packed, 18, 3, 2, 3, 7,
       {0x13, 0x12, 0x11, 0x16, 0x15, 0x14, 0x19, 0x18, 0x17, 0, 0, 0,
        0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0, 0, 0}},
      {"flags 4, rows already aligned", &rgba_2x2, 16, 2, 2, 4, 4, rgba_2x2},
      // The first four bytes of each pixel reversed.
      {"flags 8", &rgba_2x2, 16, 2, 2, 4, 8,
       {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15}},
      {"flags 8|1", &rgba_2x2, 16, 2, 2, 4, 9,
       {0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}},
      // Reversal first, then the swap: a b c d becomes b c d a.
      {"flags 8|2", &rgba_2x2, 16, 2, 2, 4, 10,
       {0x02, 0x03, 0x04, 0x01, 0x06, 0x07, 0x08, 0x05, 0x12, 0x13, 0x14, 0x11, 0x16, 0x17, 0x18, 0x15}},
      {"flags 8|2|1", &rgba_2x2, 16, 2, 2, 4, 11,
       {0x12, 0x13, 0x14, 0x11, 0x16, 0x17, 0x18, 0x15, 0x02, 0x03, 0x04, 0x01, 0x06, 0x07, 0x08, 0x05}},
      {"flags 8|4|2|1", &rgba_2x2, 16, 2, 2, 4, 15,
       {0x12, 0x13, 0x14, 0x11, 0x16, 0x17, 0x18, 0x15, 0x02, 0x03, 0x04, 0x01, 0x06, 0x07, 0x08, 0x05}},
      // Pixels wider than 4 bytes: only the first four are reversed; the padding is copied.
      {"flags 8, 5 bytes per pixel", &wide_2x1, 12, 2, 1, 5, 8,
       {0x04, 0x03, 0x02, 0x01, 0x05, 0x09, 0x08, 0x07, 0x06, 0x0A, 0xA1, 0xA2}},
      {"flags 8|2, 5 bytes per pixel", &wide_2x1, 12, 2, 1, 5, 10,
       {0x02, 0x03, 0x04, 0x01, 0x05, 0x07, 0x08, 0x09, 0x06, 0x0A, 0xA1, 0xA2}},
      // Below 4 bytes per pixel the reversal is ignored.
      {"flags 8, 3 bytes per pixel", &rgb_3x2, 24, 3, 2, 3, 8, rgb_3x2},
      {"flags 8|1, 3 bytes per pixel", &rgb_3x2, 24, 3, 2, 3, 9,
       {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0xB1, 0xB2, 0xB3,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xA1, 0xA2, 0xA3}},
      {"flags 8, 2 bytes per pixel", &rgb16_3x2, 16, 3, 2, 2, 8, rgb16_3x2},
  };
  return cases;
}

TEST_F(WriteBmpTest, FlagsRearrangeRowsAndPixels) {
  for (const FlagCase& c : flag_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = write(*c.source, c.byte_size, c.width, c.height, c.bytes_per_pixel, c.flags);
    const auto pixel_bytes = static_cast<std::uint32_t>(c.rows.size());
    const Bytes expected_headers = headers(54 + pixel_bytes, 54, c.width, c.height, 8 * c.bytes_per_pixel);
    EXPECT_TRUE(same_bytes(file, concat({expected_headers, c.rows})));
  }
}

// 1 byte per pixel: a colour table, from the caller or the grey ramp, between headers and rows.
TEST_F(WriteBmpTest, ColourTables) {
  const Bytes pixels = {0x01, 0x02, 0x03, 0xA1, 0x04, 0x05, 0x06, 0xA2};  // 3 x 2, stride 4
  const Bytes headers_ramp = headers(54 + 1024 + 8, 54 + 1024, 3, 2, 8);

  EXPECT_TRUE(same_bytes(write(pixels, 8, 3, 2, 1, 0), concat({headers_ramp, grey_ramp(), pixels})));
  EXPECT_TRUE(same_bytes(write_with_palette(pixels, 3, 2, 1, 0, nullptr, 0),
                         concat({headers_ramp, grey_ramp(), pixels})));
  // The swap does not count at 1 byte per pixel; row reversal does, and keeps the table.
  EXPECT_TRUE(same_bytes(write(pixels, 8, 3, 2, 1, 2), concat({headers_ramp, grey_ramp(), pixels})));
  EXPECT_TRUE(same_bytes(write(pixels, 8, 3, 2, 1, 1),
            concat({headers_ramp, grey_ramp(), {0x04, 0x05, 0x06, 0xA2, 0x01, 0x02, 0x03, 0xA1}})));

  Bytes palette;
  for (unsigned i = 0; i < 1024; ++i) palette.push_back(static_cast<std::uint8_t>(255 - i % 251));
  const Bytes first_16(palette.begin(), palette.begin() + 64);
  const Bytes ramp = grey_ramp();
  EXPECT_TRUE(same_bytes(write_with_palette(pixels, 3, 2, 1, 16, palette.data(), 0),
            concat({headers(54 + 64 + 8, 118, 3, 2, 8), first_16, pixels})));
  // palette_count 0 with a palette takes 256 entries of it.
  EXPECT_TRUE(same_bytes(write_with_palette(pixels, 3, 2, 1, 0, palette.data(), 0),
                         concat({headers_ramp, palette, pixels})));
  // A count without a palette takes that many entries of the ramp; entries past 255 stay zero.
  EXPECT_TRUE(same_bytes(write_with_palette(pixels, 3, 2, 1, 16, nullptr, 0),
            concat({headers(54 + 64 + 8, 118, 3, 2, 8), Bytes(ramp.begin(), ramp.begin() + 64), pixels})));
  EXPECT_TRUE(same_bytes(write_with_palette(pixels, 3, 2, 1, 300, nullptr, 0),
            concat({headers(54 + 1200 + 8, 54 + 1200, 3, 2, 8), grey_ramp(), Bytes(176, 0), pixels})));
  // Other depths write no table whatever the arguments say.
  EXPECT_TRUE(same_bytes(write_with_palette(rgb_3x2, 3, 2, 3, 16, palette.data(), 0),
            concat({headers(54 + 24, 54, 3, 2, 24), rgb_3x2})));
}

TEST_F(WriteBmpTest, HeightZeroWritesHeadersOnly) {
  const Bytes none;
  for (const std::uint32_t flags : {0u, 1u, 15u}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    EXPECT_TRUE(same_bytes(write(none, 0, 5, 0, 4, flags), headers(54, 54, 5, 0, 32)));
    EXPECT_TRUE(same_bytes(write(none, 0, 5, 0, 1, flags),
                           concat({headers(54 + 1024, 54 + 1024, 5, 0, 8), grey_ramp()})));
    // Width 0 gives empty rows too.
    EXPECT_TRUE(same_bytes(write(none, 0, 0, 3, 4, flags), headers(54, 54, 0, 3, 32)));
  }
}

// Pictures of a few megabytes go out in several pieces; rows, order and padding must not change at
// the piece boundaries.
TEST_F(WriteBmpTest, LargePicturesAcrossWritePieces) {
  const auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 251 + 1); };
  {
    // Packed 9-byte rows, reversed, written as 12-byte rows with zero padding.
    const std::uint32_t width = 3;
    const std::uint32_t height = 200000;
    Bytes source(std::size_t{height} * 9);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern(i);
    Bytes rows;
    for (std::uint32_t file_row = 0; file_row < height; ++file_row) {
      const auto first = source.begin() + static_cast<std::ptrdiff_t>(std::size_t{height - 1 - file_row} * 9);
      rows.insert(rows.end(), first, first + 9);
      rows.insert(rows.end(), {0, 0, 0});
    }
    const Bytes file = write(source, static_cast<std::uint32_t>(source.size()), width, height, 3, 5);
    EXPECT_TRUE(same_bytes(file, concat({headers(54 + 12 * height, 54, width, height, 24), rows})));
  }
  {
    // A top-down canvas of 4-byte pixels as the programs write it (flags 1), and unchanged (flags 0).
    const std::uint32_t width = 1000;
    const std::uint32_t height = 700;
    const std::size_t stride = std::size_t{width} * 4;
    Bytes canvas(stride * height);
    for (std::size_t i = 0; i < canvas.size(); ++i) canvas[i] = pattern(i);
    Bytes reversed;
    for (std::uint32_t file_row = 0; file_row < height; ++file_row) {
      const auto first = canvas.begin() + static_cast<std::ptrdiff_t>((height - 1 - file_row) * stride);
      reversed.insert(reversed.end(), first, first + static_cast<std::ptrdiff_t>(stride));
    }
    const auto size = static_cast<std::uint32_t>(canvas.size());
    EXPECT_TRUE(same_bytes(write(canvas, size, width, height, 4, 1),
                           concat({headers(54 + size, 54, width, height, 32), reversed})));
    EXPECT_TRUE(same_bytes(write(canvas, size, width, height, 4, 0),
                           concat({headers(54 + size, 54, width, height, 32), canvas})));
  }
}

// write_bmp_bands writes exactly the file of write_bmp with flags 1 for the canvas its bands make
// up, asking for each band once, from the bottom of the picture up.
TEST_F(WriteBmpTest, BandsMakeTheFileOfTheWholeCanvas) {
  struct Case {
    std::uint32_t width, height;
    std::size_t band_bytes;
  };
  const Case cases[] = {
      {1000, 700, 3 * 4000},          // many bands, several writes
      {1000, 700, 2 * 4000 + 3999},   // room for 2.99 rows: bands of 2
      {1000, 700, 700 * 4000 + 17},   // one band for the picture
      {7, 5, 28},                     // one row per band
      {300, 1000, 256 * 1024},        // bands larger than a write piece in rows
      {64, 0, 256},                   // no rows: headers only
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", band of " << c.band_bytes << " bytes");
    const std::size_t row = std::size_t{c.width} * 4;
    Bytes canvas(row * c.height);
    for (std::size_t i = 0; i < canvas.size(); ++i) canvas[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + 1);
    const auto size = static_cast<std::uint32_t>(canvas.size());
    const Bytes expected = write(canvas, size, c.width, c.height, 4, 1);

    for (const bool overlapped : {false, true}) {
      SCOPED_TRACE(overlapped ? "written on a second thread" : "on one thread");
      Bytes band(c.band_bytes, 0xEE);
      std::uint32_t next_end = c.height;  // bands come bottom-up, each ending where the last began
      tilekit::write_bmp_bands(
          path(), c.width, c.height, band,
          [&](std::uint32_t first, std::uint32_t count) {
            EXPECT_EQ(first + count, next_end);
            EXPECT_GE(count, 1u);
            EXPECT_LE(count * row, band.size());
            next_end = first;
            // The band handed over before is being written meanwhile: this one must not show in it.
            std::fill(band.begin(), band.end(), std::uint8_t{0xEE});
            std::copy_n(canvas.begin() + static_cast<std::ptrdiff_t>(first * row), count * row, band.begin());
          },
          overlapped);
      EXPECT_EQ(next_end, 0u) << "rows left unpainted";
      EXPECT_TRUE(same_bytes(written(), expected));
    }
  }
}

#ifdef __linux__
// The BMP file writer of the programs writes a picture of several bands on one more thread; the
// one-thread writer, which tilebatch's jobs side by side use, starts none. Counted from the
// process's threads while each picture's last band is painted.
TEST_F(WriteBmpTest, OnlyTheOverlappedWriterStartsAThread) {
  const auto threads = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : ts::fs::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  struct Case {
    const char* name;
    tilekit::PictureWriter& writer;
    std::uint32_t height;
    unsigned side_by_side;  // the pictures written at once, 0 for one alone
    std::size_t more_threads;
  };
  // ThreadSanitizer's runtime starts a thread of its own just before the first thread a process
  // starts; a thread started and joined here brings it in before the counting.
  if (ts::sanitizer_threads != 0) {
    long started = 0;
    std::thread([&started] { started = ::syscall(SYS_gettid); }).join();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ts::fs::exists("/proc/self/task/" + std::to_string(started)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The cases that start a thread come last: a thread that has just ended may still be listed
  // for a moment. Pictures written at once take a second thread each only where the processors
  // hold two for each.
  const unsigned processors = tilekit::platform::usable_processors();
  const Case cases[] = {
      {"overlapped, one band", tilekit::bmp_file_writer(), 4, 0, 0},
      {"one thread, many bands", tilekit::bmp_file_writer_one_thread(), 64, 0, 0},
      {"overlapped, many bands, beside as many pictures as processors", tilekit::bmp_file_writer(), 64, processors, 0},
      {"overlapped, many bands, beside more than half as many pictures as processors", tilekit::bmp_file_writer(), 64,
       processors / 2 + 1, 0},
      {"overlapped, many bands", tilekit::bmp_file_writer(), 64, 0, 1},
      {"overlapped, many bands, beside half as many pictures as processors", tilekit::bmp_file_writer(), 64,
       std::max(processors / 2, 2U), processors >= 4 ? 1U : 0U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes band(std::size_t{256} * 4 * 4);
    const std::size_t before = threads();
    std::size_t during = 0;
    tilekit::PictureTurn alone;
    tilekit::PictureTurn beside(tilekit::PictureTurn::Hooks{}, c.side_by_side);
    c.writer.write(
        path(), 256, c.height, band,
        [&](std::uint32_t first_row, std::uint32_t) {
          if (first_row == 0) during = threads();
        },
        c.side_by_side != 0 ? beside : alone);
    EXPECT_EQ(during, before + c.more_threads);
    // Joined before the writer returns, the thread leaves the list at once or very soon after.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads() != before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(threads(), before) << "a thread outlived its picture";
  }
}
#endif

// An exception of painting while earlier bands are still being written on the second thread
// reaches the caller as it is and leaves no file; a write that failed before it is what the
// caller hears of instead, as on one thread.
TEST_F(WriteBmpTest, AFailureWhileBandsAreInFlightEndsThePictureCleanly) {
  const Bytes older(300, 0x5A);
  ts::write_file(dir_ / "out.bmp", older);
  const std::string out = path();
  Bytes band(std::size_t{256} * 4 * 4, 0x42);  // bands of 4 rows of a 256 x 256 picture
  struct Case {
    const char* name;
    std::function<void()> throw_it;
    const char* what;
  };
  const Case cases[] = {
      {"Failure", [] { tilekit::fail("painting failed\n"); }, "painting failed\n"},
      {"Cancelled", [] { throw tilekit::Cancelled(); }, nullptr},
      {"bad_alloc", [] { throw std::bad_alloc(); }, nullptr},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t failing_row : {252u, 128u, 0u}) {
      SCOPED_TRACE(testing::Message() << c.name << " at row " << failing_row);
      const auto paint = [&](std::uint32_t first_row, std::uint32_t) {
        if (first_row == failing_row) c.throw_it();
      };
      bool caught = false;
      try {
        tilekit::write_bmp_bands(out, 256, 256, band, paint, true);
      } catch (const tilekit::Failure& failure) {
        caught = c.what != nullptr && std::string(failure.what()) == c.what;
      } catch (const tilekit::Cancelled&) {
        caught = std::string(c.name) == "Cancelled";
      } catch (const std::bad_alloc&) {
        caught = std::string(c.name) == "bad_alloc";
      }
      EXPECT_TRUE(caught);
      EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.bmp"});
      EXPECT_EQ(ts::read_file(dir_ / "out.bmp"), older);
    }
  }
}

TEST_F(WriteBmpTest, NewFileIsAnOrdinaryFile) {
#ifdef _WIN32
  write(rgba_2x2, 16, 2, 2, 4, 1);
  const auto perms = ts::fs::status(dir_ / "out.bmp").permissions() & ts::fs::perms::all;
  // Windows keeps only a read-only attribute, which the runtime reports for owner, group and
  // others alike: read and write here, read only had the write permission been left out.
  using ts::fs::perms;
  EXPECT_EQ(perms, perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                       perms::others_read | perms::others_write);
#else
  // 0666 less the umask, as any new file.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
    ts::fs::remove(dir_ / "out.bmp");
    const mode_t previous = ::umask(mask);
    write(rgba_2x2, 16, 2, 2, 4, 1);
    ::umask(previous);
    EXPECT_EQ(ts::fs::status(dir_ / "out.bmp").permissions() & ts::fs::perms::mask, ts::fs::perms(0666 & ~mask));
  }
#endif
}

TEST_F(WriteBmpTest, ExistingFileIsReplacedWhole) {
  ts::write_file(dir_ / "out.bmp", Bytes(5000, 0x77));
  EXPECT_TRUE(same_bytes(write(rgba_2x2, 16, 2, 2, 4, 0), concat({headers(70, 54, 2, 2, 32), rgba_2x2})));
  // And again, with a smaller picture over a larger one.
  EXPECT_TRUE(same_bytes(write(rgba_2x2, 8, 2, 1, 4, 0),
                         concat({headers(62, 54, 2, 1, 32), Bytes(rgba_2x2.begin(), rgba_2x2.begin() + 8)})));
}

using WriteBmpDeathTest = WriteBmpTest;

TEST_F(WriteBmpDeathTest, MissingDirectory) {
  const std::string target = (dir_ / "missing" / "out.bmp").string();
  for (const std::uint32_t flags : {0u, 1u}) {
    EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(target, rgba_2x2.data(), 16, 2, 2, 4, flags); }), ts::exited_with_failure(),
                exactly("Could not open " + target + " (No such file or directory)\n"));
  }
  EXPECT_TRUE(ts::fs::is_empty(dir_.path()));
}

// Writes that are refused, and those that succeed, close the picture's directory and file, so
// that a caller that goes on after refusals (the fuzz targets) keeps its descriptors.
TEST_F(WriteBmpTest, WritesCloseTheirFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "open descriptors are counted through /proc, which under Wine lists Wine's own";
#else
  const auto open_descriptors = [] { return std::distance(ts::fs::directory_iterator("/proc/self/fd"), {}); };
  ts::fs::create_directory(dir_ / "in the way.bmp");
  const auto before = open_descriptors();
  for (const std::string& refused : {(dir_ / "missing" / "out.bmp").string(), (dir_ / "in the way.bmp").string()}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(tilekit::write_bmp(refused, rgba_2x2.data(), 16, 2, 2, 4, 1), tilekit::Failure);
  }
  tilekit::write_bmp(path(), rgba_2x2.data(), 16, 2, 2, 4, 1);
  EXPECT_EQ(open_descriptors(), before);
#endif
}

// A directory under the picture's name cannot be replaced; the temporary file goes again.
TEST_F(WriteBmpDeathTest, DirectoryInTheWay) {
  ts::fs::create_directory(dir_ / "out.bmp");
  const std::string out = path();
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 16, 2, 2, 4, 1); }), ts::exited_with_failure(),
              exactly("Could not open " + out + " (Is a directory)\n"));
  EXPECT_TRUE(ts::list_files(dir_.path()).empty());
  EXPECT_TRUE(ts::fs::is_directory(dir_ / "out.bmp"));
}

// Geometry that a BMP file cannot store, or a buffer too small for the rows asked for, is refused
// before anything is created.
TEST_F(WriteBmpDeathTest, UnstorableRequests) {
  const std::string out = path();
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 16, 2, 2, 0, 0); }), ts::exited_with_failure(),
              exactly(out + ": Cannot store 0 bytes per pixel in a BMP file\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 16, 0x80000000u, 1, 4, 0); }), ts::exited_with_failure(),
              exactly(out + ": Picture too large for a BMP file (2147483648 x 1 pixels, 4 bytes per pixel)\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 16, 32768, 32768, 4, 1); }), ts::exited_with_failure(),
              exactly(out + ": Picture too large for a BMP file (32768 x 32768 pixels, 4 bytes per pixel)\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgb_3x2_packed.data(), 17, 3, 2, 3, 4); }), ts::exited_with_failure(),
              exactly(out + ": Pixel buffer of 17 bytes is smaller than the 18 bytes of 2 rows\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 15, 2, 2, 4, 1); }), ts::exited_with_failure(),
              exactly(out + ": Pixel buffer of 15 bytes is smaller than the 16 bytes of 2 rows\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 1, 2, 1, 1, 1); }), ts::exited_with_failure(),
              exactly(out + ": Pixel buffer of 1 byte is smaller than the 4 bytes of 1 row\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp(out, rgba_2x2.data(), 16, 0x80000000u, 1, 1, 0); }), ts::exited_with_failure(),
              exactly(out + ": Picture too large for a BMP file (2147483648 x 1 pixels, 1 byte per pixel)\n"));
  Bytes band(4 * 100 - 1);
  const auto no_paint = [](std::uint32_t, std::uint32_t) { ADD_FAILURE() << "painted"; };
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp_bands(out, 100, 3, band, no_paint); }), ts::exited_with_failure(),
              exactly(out + ": Band buffer of 399 bytes is smaller than a row of 400 bytes\n"));
  Bytes one_byte(1);
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp_bands(out, 1, 3, one_byte, no_paint); }), ts::exited_with_failure(),
              exactly(out + ": Band buffer of 1 byte is smaller than a row of 4 bytes\n"));
  EXPECT_EXIT(ts::as_program([&] { tilekit::write_bmp_bands(out, 32768, 32768, band, no_paint); }), ts::exited_with_failure(),
              exactly(out + ": Picture too large for a BMP file (32768 x 32768 pixels, 4 bytes per pixel)\n"));
  EXPECT_TRUE(ts::fs::is_empty(dir_.path()));
}

#ifndef _WIN32
// Caps the size of files this process writes; a write past the cap then fails with EFBIG instead
// of raising SIGXFSZ.
void limit_file_size(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

#ifdef __linux__
// When set, fallocate in this process fails as on a file system that cannot reserve space, so
// that a picture's writes meet the file size limit themselves (see the definition below).
std::atomic<bool> reservations_refused{false};
#endif

// Makes this process's reservations of space fail from now on, or not (where there are any).
void refuse_reservations([[maybe_unused]] bool refused) {
#ifdef __linux__
  reservations_refused = refused;
#endif
}
#endif

// A write that fails part way (here: past the file size limit) is reported under the final name,
// leaves no temporary file, and keeps the older picture of that name.
// Rows of 256 bytes go through a piece buffer, rows of 4 KiB are gathered straight from the
// pixels; a write that stops short part way through a row ends in the same refusal.
TEST_F(WriteBmpDeathTest, FailedWriteKeepsOlderFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail midway";
#else
  const Bytes older(300, 0x5A);
  ts::write_file(dir_ / "out.bmp", older);
  const std::string out = path();
  for (const std::uint32_t width : {64u, 1024u}) {
    const Bytes canvas(std::size_t{width} * 64 * 4, 0x42);
    for (const std::uint32_t flags : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << width << " pixels wide, flags " << flags);
      EXPECT_EXIT(ts::as_program([&] {
            limit_file_size(4096);
            tilekit::write_bmp(out, canvas.data(), static_cast<std::uint32_t>(canvas.size()), width, 64, 4, flags);
          }),
          ts::exited_with_failure(), exactly("Could not write " + out + " (File too large)\n"));
      EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.bmp"});
      EXPECT_EQ(ts::read_file(dir_ / "out.bmp"), older);
    }
    // With the space reserved first the reservation fails; without, the writes do.
    for (const bool refused : {false, true}) {
      for (const bool overlapped : {false, true}) {
        SCOPED_TRACE(testing::Message() << width << " pixels wide, in bands" << (overlapped ? ", overlapped" : "")
                                        << (refused ? ", no reservation" : ""));
        Bytes band(std::size_t{width} * 4 * 3, 0x42);
        EXPECT_EXIT(ts::as_program([&] {
              limit_file_size(4096);
              refuse_reservations(refused);
              // Painting fails too, at the 7th band, after the one whose write fails (the 6th or
              // the 1st), often while that write is still in flight: the write's failure is the
              // one reported.
              std::uint32_t bands = 0;
              tilekit::write_bmp_bands(
                  out, width, 64, band,
                  [&](std::uint32_t, std::uint32_t) {
                    if (++bands == 7) tilekit::fail("painting failed\n");
                  },
                  overlapped);
            }),
            ts::exited_with_failure(), exactly("Could not write " + out + " (File too large)\n"));
        EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.bmp"});
        EXPECT_EQ(ts::read_file(dir_ / "out.bmp"), older);
      }
    }
  }
#endif
}

#ifdef _WIN32
// The runtime library ends a process on SIGINT and SIGTERM with exit code 3.
::testing::ExitedWithCode ended_by(int) { return ::testing::ExitedWithCode(3); }
#else
::testing::KilledBySignal ended_by(int signal_number) { return ::testing::KilledBySignal(signal_number); }
#endif

// A signal that ends the run while a picture is being written deletes its temporary file, which
// is still open (on Windows it must be deletable while open); the older picture stays as it was.
TEST_F(WriteBmpDeathTest, InterruptedWriteLeavesOnlyTheOlderFile) {
  const Bytes older(300, 0x5A);
  ts::write_file(dir_ / "out.bmp", older);
  const std::string out = path();
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal_number);
    Bytes band(4 * 64 * 3);
    EXPECT_EXIT(ts::as_program([&] {
          tilekit::write_bmp_bands(out, 64, 64, band, [&](std::uint32_t first_row, std::uint32_t) {
            if (first_row < 32) std::raise(signal_number);
          });
        }),
        ended_by(signal_number), exactly(""));
    EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.bmp"});
    EXPECT_EQ(ts::read_file(dir_ / "out.bmp"), older);
  }
}

#ifndef _WIN32
// A signal that comes while another thread holds interruptions back, between creating its
// temporary file and registering it, waits for that step: the file is registered, and removed,
// before the process ends. (Blocked only in the thread that holds, the signal's handler runs in
// another thread at once; without the wait it removes nothing and the file stays.)
TEST_F(WriteBmpDeathTest, InterruptionWaitsForAHoldInAnotherThread) {
  const std::string out = path();
  EXPECT_EXIT(ts::as_program([&] {
        std::atomic<bool> holding{false};
        std::thread writer([&] {
          tilekit::platform::OutputPlace place;
          if (tilekit::platform::open_place(out.c_str(), place) != 0) std::_Exit(1);
          const tilekit::platform::InterruptionsHeld held;
          if (tilekit::platform::open_temporary(place, ".tilejoin-held.tmp", -1) < 0) std::_Exit(1);
          holding.store(true);
          // The signal comes now, between making the file and registering it.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (tilekit::platform::register_temporary(place, ".tilejoin-held.tmp") < 0) std::_Exit(1);
        });
        while (!holding.load()) std::this_thread::yield();
        std::raise(SIGTERM);
        writer.join();
      }),
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{}) << "the temporary file stayed";
}
#endif

}  // namespace

#ifdef __linux__
// The test program's own fallocate, which the writer's calls reach before the C library's: the
// real call, unless reservations_refused.
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (reservations_refused.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
}
#endif
