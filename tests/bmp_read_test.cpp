// Reading BMP files: read_bmp on files and decode_bmp on the same bytes in memory, on fixtures
// built by the test support (encode_bmp, make_atlas), and every refusal with its exact message.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tilekit/render/atlas.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace {

namespace ts = testing_support;

// A death-test matcher that accepts exactly this standard error text.
::testing::Matcher<const std::string&> exactly(const std::string& text) { return {text}; }

// What the reader hands back, copied out of its array: the byte_size pixel bytes and the spare
// bytes that follow them.
struct Image {
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  std::uint32_t byte_size = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> spare;
};

Image take(const std::unique_ptr<std::uint8_t[]>& array, std::uint32_t byte_size, std::int32_t width,
           std::uint32_t height, std::uint32_t bytes_per_pixel, std::uint32_t stride) {
  Image image{width, height, bytes_per_pixel, stride, byte_size, {}, {}};
  image.pixels.assign(array.get(), array.get() + byte_size);
  image.spare.assign(array.get() + byte_size, array.get() + byte_size + tilekit::bmp_spare_bytes);
  return image;
}

struct Decoded {
  bool ok = false;
  std::string error;
  Image image;
};

const std::string memory_name = "memory.bmp";

Decoded decode(const std::vector<std::uint8_t>& file, std::uint32_t reject_depth_flags = 0) {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint32_t byte_size = 0;
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  Decoded result;
  try {
    tilekit::decode_bmp(memory_name, file.data(), file.size(), pixels, byte_size, width, height, bytes_per_pixel, stride,
                        reject_depth_flags);
    result.ok = true;
  } catch (const tilekit::Failure& failure) {
    result.error = failure.what();
  }
  if (result.ok) result.image = take(pixels, byte_size, width, height, bytes_per_pixel, stride);
  return result;
}

// In-process read of a file the caller knows to be acceptable (read_bmp ends the process otherwise).
Image read_image(const std::string& path, std::uint32_t reject_depth_flags = 0) {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint32_t byte_size = 0;
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  tilekit::read_bmp(path, pixels, byte_size, width, height, bytes_per_pixel, stride, reject_depth_flags);
  return take(pixels, byte_size, width, height, bytes_per_pixel, stride);
}

void expect_same(const Image& actual, const Image& expected) {
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
  EXPECT_EQ(actual.bytes_per_pixel, expected.bytes_per_pixel);
  EXPECT_EQ(actual.stride, expected.stride);
  EXPECT_EQ(actual.byte_size, expected.byte_size);
  EXPECT_EQ(actual.pixels, expected.pixels);
  EXPECT_EQ(actual.spare, std::vector<std::uint8_t>(tilekit::bmp_spare_bytes, 0)) << "spare bytes after the pixels";
}

// The buffer the reader must deliver for make_atlas(width, height, bit_count): bottom row first,
// each pixel the first bit_count / 8 bytes of its atlas colour, padding zero.
Image atlas_image(std::uint32_t width, std::uint32_t height, std::uint16_t bit_count, std::uint32_t stride) {
  const std::uint32_t depth = bit_count / 8u;
  Image image{static_cast<std::int32_t>(width), height, depth, stride, stride * height, {}, {}};
  image.pixels.assign(image.byte_size, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t j = 0; j < depth; ++j) {
        image.pixels[std::size_t{height - 1 - y} * stride + x * depth + j] = ts::colour_byte(ts::atlas_colour(x, y), j);
      }
    }
  }
  return image;
}

// The first bytes of a file, as a truncated copy of it.
std::vector<std::uint8_t> first_bytes(std::vector<std::uint8_t> file, std::size_t count) {
  file.resize(count);
  return file;
}

// A picture with the given header fields and `row_bytes` bytes of patterned rows.
ts::BmpFile picture(std::int32_t width, std::int32_t height, std::uint16_t bit_count, std::size_t row_bytes) {
  ts::BmpFile file;
  file.width = width;
  file.height = height;
  file.bit_count = bit_count;
  for (std::size_t i = 0; i < row_bytes; ++i) file.rows.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return file;
}

// 2 x 2 pixels at 24 bits: rows of 8 bytes.
ts::BmpFile picture_24() { return picture(2, 2, 24, 16); }

class ReadBmpTest : public ::testing::Test {
 protected:
  std::string store(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const ts::fs::path path = dir_ / name;
    ts::write_file(path, bytes);
    return path.string();
  }

  ts::TempDir dir_;
};

// Every depth in both row orders and with padded rows: the same bottom-up buffer from memory and
// from the file.
TEST_F(ReadBmpTest, DepthsRowOrdersAndPadding) {
  struct Geometry {
    std::uint16_t bit_count;
    std::uint32_t width;
    std::uint32_t stride;  // written out: width x bytes per pixel rounded up to 4
  };
  const Geometry cases[] = {
      {8, 1, 4},  {8, 4, 4},  {8, 5, 8},   {16, 1, 4},  {16, 3, 8},  {16, 4, 8},
      {24, 1, 4}, {24, 3, 12}, {24, 4, 12}, {32, 1, 4}, {32, 3, 12}, {32, 5, 20},
  };
  const std::uint32_t height = 3;
  for (const Geometry& g : cases) {
    SCOPED_TRACE(testing::Message() << g.bit_count << "-bit, width " << g.width);
    const Image expected = atlas_image(g.width, height, g.bit_count, g.stride);
    const std::vector<std::uint8_t> bottom_up = ts::make_atlas(g.width, height, g.bit_count, false);
    const std::vector<std::uint8_t> top_down = ts::make_atlas(g.width, height, g.bit_count, true);
    for (const auto* file : {&bottom_up, &top_down}) {
      SCOPED_TRACE(file == &top_down ? "top-down" : "bottom-up");
      const Decoded decoded = decode(*file);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.error, "");
      expect_same(decoded.image, expected);
      expect_same(read_image(store("atlas.bmp", *file)), expected);
    }
  }
}

TEST_F(ReadBmpTest, PaddedRowsOf24BitWidth3) {
  const Image image = read_image(store("narrow.bmp", ts::make_atlas(3, 5, 24)));
  EXPECT_EQ(image.bytes_per_pixel, 3u);
  EXPECT_EQ(image.stride, 12u);
  EXPECT_EQ(image.byte_size, 12u * 5u);
  EXPECT_EQ(image.height, 5u);
}

// The reader seeks to the pixel data offset: an 8-bit image arrives as its bare indices, and any
// bytes between the headers and the rows are skipped.
TEST_F(ReadBmpTest, ColourTableAndGapSkippedThroughPixelOffset) {
  ts::BmpFile file;
  file.width = 3;
  file.height = 2;
  file.bit_count = 8;
  for (int i = 0; i < 1024; ++i) file.gap.push_back(static_cast<std::uint8_t>(0xC0 | (i & 0x3F)));
  file.rows = {1, 2, 3, 0, 4, 5, 6, 0};
  const Decoded decoded = decode(ts::encode_bmp(file));
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const Image expected{3, 2, 1, 4, 8, file.rows, {}};
  expect_same(decoded.image, expected);
  expect_same(read_image(store("pal8.bmp", ts::encode_bmp(file))), expected);

  // An offset past the gap: the rows start where the offset says, not after the headers.
  ts::BmpFile offset = file;
  offset.gap.assign(20, 0xEE);
  offset.gap.insert(offset.gap.end(), file.rows.begin(), file.rows.end());
  offset.rows = {};
  offset.pixel_offset = 54 + 20;
  expect_same(read_image(store("offset.bmp", ts::encode_bmp(offset))), expected);
}

// Larger information headers put the used fields at the same offsets; the rest is skipped.
TEST_F(ReadBmpTest, LargerInformationHeaders) {
  const std::vector<std::uint8_t> plain = ts::make_atlas(3, 2, 24);
  const Decoded reference = decode(plain);
  ASSERT_TRUE(reference.ok) << reference.error;
  for (const std::uint32_t info_size : {52u, 56u, 64u, 108u, 124u}) {
    SCOPED_TRACE(testing::Message() << "information header of " << info_size << " bytes");
    ts::BmpFile file;
    file.width = 3;
    file.height = 2;
    file.bit_count = 24;
    file.info_size = info_size;
    file.rows.assign(plain.begin() + 54, plain.end());
    const Decoded decoded = decode(ts::encode_bmp(file));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    expect_same(decoded.image, reference.image);
    expect_same(read_image(store("wide-header.bmp", ts::encode_bmp(file))), reference.image);
  }
}

// Raw rows under BI_RGB, BI_BITFIELDS (masks between header and rows) and BI_ALPHABITFIELDS.
TEST_F(ReadBmpTest, CompressionValuesWithRawRows) {
  const std::vector<std::uint8_t> plain = ts::make_atlas(2, 2, 32);
  const Decoded reference = decode(plain);
  ASSERT_TRUE(reference.ok) << reference.error;
  for (const std::uint32_t compression : {0u, 3u, 6u}) {
    SCOPED_TRACE(testing::Message() << "compression " << compression);
    ts::BmpFile file;
    file.width = 2;
    file.height = 2;
    file.bit_count = 32;
    file.compression = compression;
    if (compression == 3) file.gap.assign(12, 0xFF);
    if (compression == 6) file.gap.assign(16, 0xFF);
    file.rows.assign(plain.begin() + 54, plain.end());
    const Decoded decoded = decode(ts::encode_bmp(file));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    expect_same(decoded.image, reference.image);
    expect_same(read_image(store("raw.bmp", ts::encode_bmp(file))), reference.image);
  }
}

// Zero width or height is an empty image, not an error.
TEST_F(ReadBmpTest, EmptyImages) {
  struct Case {
    std::int32_t width, height;
    std::uint32_t stride;
  };
  for (const Case c : {Case{0, 5, 0}, Case{5, 0, 16}, Case{0, -3, 0}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    ts::BmpFile file;
    file.width = c.width;
    file.height = c.height;
    file.bit_count = 24;
    const auto height = static_cast<std::uint32_t>(c.height < 0 ? -c.height : c.height);
    const Image expected{c.width, height, 3, c.stride, 0, {}, {}};
    const Decoded decoded = decode(ts::encode_bmp(file));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    expect_same(decoded.image, expected);
    expect_same(read_image(store("empty.bmp", ts::encode_bmp(file))), expected);
  }
}

// Fewer than 8 bits per pixel: no bytes per pixel, no rows, no message, and still the spare bytes.
TEST_F(ReadBmpTest, BitCountsBelow8ReadAsEmpty) {
  const std::uint16_t bit_counts[] = {0, 1, 2, 4, 7};
  for (const std::uint16_t bit_count : bit_counts) {
    SCOPED_TRACE(testing::Message() << bit_count << "-bit");
    ts::BmpFile file;
    file.width = 16;
    file.height = -2;
    file.bit_count = bit_count;
    file.gap.assign(64, 0x55);
    file.rows.assign(16, 0xAA);
    const Image expected{16, 2, 0, 0, 0, {}, {}};
    const Decoded decoded = decode(ts::encode_bmp(file), 0xF);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.error, "");
    expect_same(decoded.image, expected);
    const std::string path = store("low.bmp", ts::encode_bmp(file));
    expect_same(read_image(path, 0xF), expected);
    EXPECT_EXIT(
        {
          read_image(path, 0xF);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), exactly(""));
  }
}

// Each bit of reject_depth_flags refuses its own bit count and nothing else.
TEST(DecodeBmp, DepthRejectionFlags) {
  const std::uint32_t all_flags[] = {0, tilekit::reject_8_bit, tilekit::reject_16_bit, tilekit::reject_24_bit,
                                     tilekit::reject_32_bit, 0xF, 0xFFFFFFF0};
  struct Depth {
    std::uint16_t bit_count;
    std::uint32_t rejected_by;  // the one flag bit that refuses it; 0 when none does
  };
  const Depth depths[] = {{1, 0}, {4, 0}, {8, 1}, {16, 2}, {24, 4}, {32, 8}, {64, 0}};
  for (const Depth d : depths) {
    for (const std::uint32_t flags : all_flags) {
      SCOPED_TRACE(testing::Message() << d.bit_count << "-bit, flags " << flags);
      const ts::BmpFile file = picture(2, 2, d.bit_count, 2 * ((2u * d.bit_count / 8u + 3u) & ~3u));
      const Decoded result = decode(ts::encode_bmp(file), flags);
      const bool rejected = (flags & d.rejected_by) != 0;
      EXPECT_EQ(result.ok, !rejected) << result.error;
      EXPECT_EQ(result.error, rejected ? memory_name + ": Unsupported color depth (" + std::to_string(d.bit_count) +
                                             "-bit)\n"
                                       : std::string());
    }
  }
}

using ReadBmpDeathTest = ReadBmpTest;

TEST_F(ReadBmpDeathTest, RejectedDepthEndsTheRun) {
  const std::string path24 = store("rgb24.bmp", ts::make_atlas(2, 2, 24));
  EXPECT_EXIT(ts::as_program([&] { read_image(path24, tilekit::reject_24_bit); }), ts::exited_with_failure(),
              exactly(path24 + ": Unsupported color depth (24-bit)\n"));
  EXPECT_EXIT(ts::as_program([&] { read_image(path24, 0xF); }), ts::exited_with_failure(),
              exactly(path24 + ": Unsupported color depth (24-bit)\n"));

  const std::string path32 = store("rgb32.bmp", ts::make_atlas(2, 2, 32));
  EXPECT_EQ(read_image(path32, tilekit::reject_24_bit).bytes_per_pixel, 4u);
  EXPECT_EQ(read_image(path24, 0).bytes_per_pixel, 3u);
  EXPECT_EQ(read_image(path24, tilekit::reject_8_bit | tilekit::reject_16_bit | tilekit::reject_32_bit).stride, 8u);
}

// In sanitizer builds the shadow memory needs a huge address space, so the cap is left off there.
// Windows has no address space limit (a job's memory limit comes closest, and Wine does not
// enforce it), so it goes without one as well.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TILEKIT_TEST_NO_ADDRESS_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define TILEKIT_TEST_NO_ADDRESS_CAP 1
#endif
#endif

// Caps the address space of a death-test child at 1 GiB, so that allocating what a file's headers
// declare, before checking them against the file size, fails instead of passing unnoticed.
void cap_address_space() {
#ifndef TILEKIT_TEST_NO_ADDRESS_CAP
  const struct rlimit limit = {std::uint64_t{1} << 30, std::uint64_t{1} << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

struct Refusal {
  const char* name;
  std::vector<std::uint8_t> file;
  std::string reason;
};

std::vector<Refusal> refusals() {
  const std::vector<std::uint8_t> good = ts::encode_bmp(picture_24());
  std::vector<Refusal> cases;
  cases.push_back({"empty", {}, "shorter than its headers"});
  cases.push_back({"53 bytes", first_bytes(good, 53), "shorter than its headers"});
  const std::pair<std::uint8_t, const char*> small_headers[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {12, "12 bytes"}, {16, "16 bytes"}, {39, "39 bytes"}};
  for (const auto& [info_size, size_text] : small_headers) {
    ts::BmpFile file = picture_24();
    file.info_size = 40;
    std::vector<std::uint8_t> bytes = ts::encode_bmp(file);
    bytes[14] = info_size;
    cases.push_back({"small information header", bytes, std::string("information header of ") + size_text + ", below 40"});
  }
  {
    ts::BmpFile file = picture(-5, 2, 24, 16);
    cases.push_back({"negative width", ts::encode_bmp(file), "negative width -5"});
    file.width = INT32_MIN;
    cases.push_back({"width INT32_MIN", ts::encode_bmp(file), "negative width -2147483648"});
  }
  {
    const ts::BmpFile file = picture(2, INT32_MIN, 24, 16);
    cases.push_back({"height INT32_MIN", ts::encode_bmp(file), "height out of range"});
  }
  for (const std::uint32_t compression : {1u, 2u, 4u, 5u, 7u, 11u, 0x80000000u}) {
    ts::BmpFile file = picture_24();
    file.compression = compression;
    cases.push_back({"compressed", ts::encode_bmp(file),
                     "compressed rows, compression " + std::to_string(compression)});
  }
  {
    // The stride alone passes 32 bits.
    ts::BmpFile file = picture(0x40000000, 1, 32, 8);
    cases.push_back({"stride beyond 32 bits", ts::encode_bmp(file), "1073741824 x 1 pixels at 32 bits is too large"});
    // stride x height passes 32 bits, in both row orders.
    file.width = 65536;
    file.height = 65536;
    cases.push_back({"size beyond 32 bits", ts::encode_bmp(file), "65536 x 65536 pixels at 32 bits is too large"});
    file.height = -65536;
    cases.push_back({"top-down size beyond 32 bits", ts::encode_bmp(file),
                     "65536 x 65536 pixels at 32 bits is too large"});
    // Just inside 32 bits, which the file then cannot hold.
    file.width = 0x3FFFFFFF;
    file.height = 1;
    cases.push_back({"largest size", ts::encode_bmp(file),
                     "pixel data of 4294967292 bytes at offset 54 reaches past the end of the file"});
  }
  {
    ts::BmpFile file = picture_24();
    file.rows.pop_back();
    cases.push_back({"one byte short", ts::encode_bmp(file),
                     "pixel data of 16 bytes at offset 54 reaches past the end of the file"});
    file = picture_24();
    file.pixel_offset = 60;
    cases.push_back({"offset leaves too few bytes", ts::encode_bmp(file),
                     "pixel data of 16 bytes at offset 60 reaches past the end of the file"});
    file.pixel_offset = 100000;
    cases.push_back({"offset past the end", ts::encode_bmp(file),
                     "pixel data of 16 bytes at offset 100000 reaches past the end of the file"});
    file.pixel_offset = 0xFFFFFFFF;
    cases.push_back({"largest offset", ts::encode_bmp(file),
                     "pixel data of 16 bytes at offset 4294967295 reaches past the end of the file"});
  }
  {
    // 3.6 GB declared in a 100-byte file.
    const ts::BmpFile file = picture(30000, 30000, 32, 46);
    cases.push_back({"huge declared size", ts::encode_bmp(file),
                     "pixel data of 3600000000 bytes at offset 54 reaches past the end of the file"});
    EXPECT_EQ(cases.back().file.size(), 100u);
  }
  return cases;
}

TEST(DecodeBmp, Refusals) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    const Decoded decoded = decode(refusal.file);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, memory_name + ": Invalid BMP file (" + refusal.reason + ")\n");
  }
}

// What reading an atlas gave: the atlas copied out, or the refusal line.
struct AtlasOutcome {
  std::string refusal;
  Image image;
};

template <typename Read>
AtlasOutcome read_atlas_with(Read read) {
  AtlasOutcome outcome;
  try {
    const tilekit::Atlas atlas = read();
    outcome.image = take(atlas.pixels, static_cast<std::uint32_t>(atlas.byte_size), static_cast<std::int32_t>(atlas.width),
                         static_cast<std::uint32_t>(atlas.height), atlas.bytes_per_pixel, atlas.stride);
  } catch (const tilekit::Failure& failure) {
    outcome.refusal = failure.what();
  }
  return outcome;
}

#ifndef _WIN32
// read_atlas of the bytes of `file` coming through a pipe, which has no size and cannot seek, as
// `<(...)` hands them over; `path` is the name it was read under.
AtlasOutcome read_atlas_through_pipe(const std::vector<std::uint8_t>& file, std::string& path) {
  int ends[2];
  if (::pipe(ends) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  std::thread writer([&] {
    for (std::size_t done = 0; done < file.size();) {
      const ssize_t n = ::write(ends[1], file.data() + done, file.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  path = "/dev/fd/" + std::to_string(ends[0]);
  const AtlasOutcome outcome = read_atlas_with([&] { return tilekit::read_atlas(path); });
  // A reader that stopped early leaves the writer to fail on the closed pipe, not to wait.
  ::close(ends[0]);
  writer.join();
  return outcome;
}
#endif

// decode_atlas, which runs use on atlases held in memory, gives the atlas read_atlas gives from the
// same bytes on disk, or refuses it with the same line naming the same path; so does read_atlas
// of the same bytes through a pipe.
TEST_F(ReadBmpTest, AtlasFromMemoryMatchesAtlasFromDisk) {
#ifndef _WIN32
  // A writer left with a closed pipe gets an error, not the signal that would end the test.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<Refusal> files = refusals();
  files.push_back({"24-bit bottom-up", ts::make_atlas(5, 3, 24), ""});
  files.push_back({"32-bit top-down", ts::make_atlas(4, 2, 32, true), ""});
  files.push_back({"8-bit", ts::make_atlas(3, 2, 8), ""});
  for (const Refusal& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = store("atlas.bmp", file.file);
    const AtlasOutcome from_disk = read_atlas_with([&] { return tilekit::read_atlas(path); });
    const AtlasOutcome from_memory = read_atlas_with([&] { return tilekit::decode_atlas(path, file.file); });
    EXPECT_EQ(from_memory.refusal, from_disk.refusal);
    EXPECT_EQ(from_disk.refusal, file.reason.empty() ? "" : path + ": Invalid BMP file (" + file.reason + ")\n");
    if (file.reason.empty()) {
      expect_same(from_memory.image, from_disk.image);
      EXPECT_FALSE(from_disk.image.pixels.empty());
    }
#ifndef _WIN32
    std::string pipe_path;
    const AtlasOutcome from_pipe = read_atlas_through_pipe(file.file, pipe_path);
    EXPECT_EQ(from_pipe.refusal, file.reason.empty() ? "" : pipe_path + ": Invalid BMP file (" + file.reason + ")\n");
    if (file.reason.empty()) expect_same(from_pipe.image, from_disk.image);
#endif
  }
#ifndef _WIN32
  std::signal(SIGPIPE, previous);
#endif
}

// Reading to the end keeps every byte up to the limit, and stops once one more comes: a file of
// any size (a pipe too, which has no size) costs at most limit + 1 bytes of buffer.
TEST_F(ReadBmpTest, ReadToEndStopsOncePastItsLimit) {
  constexpr std::uint64_t limit = 100000;  // past the first step of 64 KiB, so the buffer grows
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{limit - 1},
                                 std::size_t{limit}, std::size_t{limit + 1}, std::size_t{3 * limit}}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes");
    std::vector<std::uint8_t> file(size);
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const std::string path = store("stream", file);
    const int fd = tilekit::platform::open_file(path.c_str(), tilekit::read_flags, 0);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> bytes = {1, 2, 3};  // whatever it held before goes
    const bool whole = tilekit::read_to_end(path, fd, bytes, limit);
    tilekit::platform::close_file(fd);
    EXPECT_EQ(whole, size <= limit);
    file.resize(std::min<std::size_t>(size, limit + 1));
    EXPECT_TRUE(bytes == file) << bytes.size() << " bytes read";
  }
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(ts::fs::directory_iterator("/proc/self/fd"), {}));
}

// A refused read closes its file, so that a caller that goes on after refusals (the fuzz targets
// read thousands of files) keeps its descriptors.
TEST_F(ReadBmpTest, RefusedReadsCloseTheirFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "open descriptors are counted through /proc, which under Wine lists Wine's own";
#endif
  std::vector<std::string> paths;
  for (const Refusal& refusal : refusals()) {
    paths.push_back(store(std::to_string(paths.size()) + ".bmp", refusal.file));
  }
  const std::string directory = dir_.path().string();
  const std::size_t before = open_descriptors();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_THROW(tilekit::read_atlas(path), tilekit::Failure);
  }
  std::vector<std::uint8_t> bytes;
  EXPECT_THROW(tilekit::read_atlas(directory), tilekit::Failure);
  EXPECT_THROW(tilekit::read_whole_file(directory, bytes), tilekit::Failure);
  EXPECT_EQ(open_descriptors(), before);
  // An opened atlas holds its file only until its rows are read: an open file could not be
  // deleted by -cleanup on Windows.
  const tilekit::BmpSource source = tilekit::open_bmp(store("atlas.bmp", ts::make_atlas(4, 2)), 0);
  EXPECT_EQ(open_descriptors(), before + 1);
  std::vector<std::uint8_t> rows(source.layout.byte_size);
  source.read_rows(rows.data());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ReadBmpDeathTest, Refusals) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    const std::string path = store("refused.bmp", refusal.file);
    EXPECT_EXIT(ts::as_program([&] {
          cap_address_space();
          read_image(path);
        }),
        ts::exited_with_failure(), exactly(path + ": Invalid BMP file (" + refusal.reason + ")\n"));
  }
}

TEST_F(ReadBmpDeathTest, FilesThatCannotBeOpened) {
  const std::string missing = (dir_ / "missing.bmp").string();
  EXPECT_EXIT(ts::as_program([&] { read_image(missing); }), ts::exited_with_failure(),
              exactly("Could not open " + missing + " (No such file or directory)\n"));
  const std::string directory = dir_.path().string();
  EXPECT_EXIT(ts::as_program([&] { read_image(directory); }), ts::exited_with_failure(),
              exactly("Could not open " + directory + " (Is a directory)\n"));
}

}  // namespace
