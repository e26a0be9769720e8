// The PNG picture writer through its interface: pictures of several shapes and band sizes in RGB
// and RGBA, decoded by stb_image and compared with the canvas the fill gave; the order of the
// bands; the image data deflated in pieces by several threads, inflated again as one zlib stream
// and checked by pngcheck; the refusals and failures, each leaving no picture and no temporary
// file behind.
#include <gtest/gtest.h>
#ifdef TILEJOIN_TEST_ZLIB
#include <zlib.h>
#endif

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "png_small.h"
#include "png_writer.h"
#include "test_support.h"
#include "tilekit/base/text.h"

namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

// A canvas of 4-byte pixels (blue, green, red, fourth byte) whose bytes differ from pixel to pixel
// and channel to channel; the fourth byte takes 0, 255 and values between, with colours under
// alpha 0 too.
Bytes pattern_canvas(std::uint32_t width, std::uint32_t height) {
  Bytes canvas(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = canvas.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y * 13 + 1);
      p[1] = static_cast<std::uint8_t>((x * 3) ^ (y * 5));
      p[2] = static_cast<std::uint8_t>(x + y * 29 + 100);
      const std::uint32_t k = (x + 2 * y) % 4;
      p[3] = static_cast<std::uint8_t>(k == 0 ? 0 : k == 1 ? 255 : x * 11 + y);
    }
  }
  return canvas;
}

// Whether stb_image decoded the canvas: red, green, blue and, with alpha, the fourth byte in 4
// channels; without, 3 channels (which stb_image gives alpha 255).
bool holds_canvas(const ts::StbPicture& decoded, const Bytes& canvas, bool alpha) {
  std::vector<std::uint32_t> pixels;
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    pixels.push_back(std::uint32_t{canvas[i]} | std::uint32_t{canvas[i + 1]} << 8 | std::uint32_t{canvas[i + 2]} << 16 |
                     std::uint32_t{alpha ? canvas[i + 3] : std::uint8_t{0xFF}} << 24);
  }
  return decoded.channels == (alpha ? 4 : 3) && decoded.picture.pixels == pixels;
}

#ifdef TILEJOIN_TEST_ZLIB
// The image data of a PNG file (its IDAT chunks' data, in order) inflated as one zlib stream:
// empty, with a test failure, unless it is exactly one whole stream with nothing after it.
Bytes inflate_image_data(const Bytes& file, std::size_t expected_bytes) {
  Bytes stream;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 |
                               std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT")) {
      stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  Bytes image(expected_bytes + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = image.data();
  z.avail_out = static_cast<uInt>(image.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = image.size() - z.avail_out;
  const uInt left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END || left != 0 || produced != expected_bytes) {
    ADD_FAILURE() << "image data: inflate status " << status << ", " << left << " bytes after the stream, "
                  << produced << " bytes of " << expected_bytes;
    return {};
  }
  image.pop_back();
  return image;
}
#endif

// pngcheck's verdict on a file: empty when it finds it right, else its output; nullopt where
// pngcheck is missing.
std::optional<std::string> pngcheck_complaint(const ts::fs::path& file) {
  const std::string program = PNGCHECK_EXE;
  if (program.empty()) return std::nullopt;
  const ts::RunResult run = ts::run_program(program, {file.filename().string()}, file.parent_path());
  if (run.exit_code == 0 && run.out.rfind("OK: ", 0) == 0) return std::string();
  return "exit " + std::to_string(run.exit_code) + ": " + run.out + run.err;
}

class PngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tilebatch::png_supported()) GTEST_SKIP() << "this build writes no PNG pictures";
  }

  std::string path() const { return (dir_ / "out.png").string(); }

  // The one file a write left, checked against the size it returned and for its IHDR: 8 bits a
  // sample, colour type 2 (RGB) or 6 (RGBA).
  Bytes written_png(std::uint64_t returned, bool alpha) const {
    EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.png"});
    Bytes file = ts::read_file(dir_ / "out.png");
    EXPECT_EQ(returned, file.size());
    if (file.size() > 25) {
      EXPECT_EQ(file[24], 8);
      EXPECT_EQ(file[25], alpha ? 6 : 2);
    }
    return file;
  }

  // Writes `canvas` through a band of band_bytes, checking that the bands come top-down, each as
  // large as the band holds; returns what write() returned.
  std::uint64_t write_canvas(const Bytes& canvas, std::uint32_t width, std::uint32_t height, std::size_t band_bytes,
                             bool alpha, unsigned threads = 1, std::size_t piece_bytes = tilebatch::png_piece_bytes) {
    tilebatch::PngFileWriter writer(threads, piece_bytes);
    writer.set_alpha(alpha);
    const std::size_t row = std::size_t{width} * 4;
    Bytes band(band_bytes, 0xEE);
    const std::uint32_t band_rows = static_cast<std::uint32_t>(band_bytes / row);
    std::uint32_t next = 0;
    tilekit::PictureTurn alone;
    const std::uint64_t bytes = writer.write(path(), width, height, band, [&](std::uint32_t first, std::uint32_t count) {
      EXPECT_EQ(first, next);
      EXPECT_EQ(count, std::min(band_rows, height - first));
      next = first + count;
      std::copy_n(canvas.begin() + static_cast<std::ptrdiff_t>(first * row), count * row, band.begin());
    }, alone);
    EXPECT_EQ(next, height) << "rows left unpainted";
    return bytes;
  }

  ts::TempDir dir_;
};

TEST_F(PngWriterTest, PixelsAreTheCanvasRowsTopDown) {
  struct Case {
    std::uint32_t width, height;
    std::size_t band_bytes;
  };
  const Case cases[] = {
      {1, 1, 4},                // one pixel
      {7, 5, 7 * 4 * 5},        // odd width, one band for the picture
      {333, 3, 333 * 4 * 8},    // a band larger than the picture
      {37, 100, 37 * 4 * 8},    // more rows than a band: bands of 8, the last of 4
      {13, 9, 13 * 4},          // a band of one row
      {50, 21, 50 * 4 * 2 + 199},  // room for 2.99 rows: bands of 2
      {1001, 40, 256 * 1024},   // wide rows: compressed bytes across several writes
  };
  for (const bool alpha : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", band of " << c.band_bytes << " bytes, "
                                      << (alpha ? "RGBA" : "RGB"));
      const Bytes canvas = pattern_canvas(c.width, c.height);
      const Bytes file = written_png(write_canvas(canvas, c.width, c.height, c.band_bytes, alpha), alpha);
      ASSERT_GT(file.size(), 25u);
      const ts::StbPicture decoded = ts::decode_with_stb(file);
      EXPECT_EQ(decoded.picture.width, c.width);
      EXPECT_EQ(decoded.picture.height, c.height);
      EXPECT_EQ(decoded.channels, alpha ? 4 : 3);
      EXPECT_TRUE(holds_canvas(decoded, canvas, alpha)) << "samples differ from the canvas";
    }
  }
}

// Tile art (repeated runs of pixels) is compressed: a stored stream, or one of literals or byte
// runs only, would be near the raw size; deflate's matches of whole tile rows make it about 1/25.
TEST_F(PngWriterTest, RepeatedTilesCompress) {
  const std::uint32_t width = 960;
  const std::uint32_t height = 320;
  const Bytes tile = pattern_canvas(32, 32);
  Bytes canvas(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::copy_n(tile.begin() + static_cast<std::ptrdiff_t>(((y % 32) * 32 + x % 32) * 4), 4,
                  canvas.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * width + x) * 4));
    }
  }
  const std::uint64_t bytes = write_canvas(canvas, width, height, 256 * 1024, true);
  EXPECT_LT(bytes, canvas.size() / 8);
  EXPECT_TRUE(holds_canvas(ts::decode_with_stb(ts::read_file(dir_ / "out.png")), canvas, true));
  // In pieces deflated by threads, with the same matching: hardly larger.
  const std::uint64_t in_pieces = write_canvas(canvas, width, height, 256 * 1024, true, 4, 200 * 1024);
  EXPECT_LT(static_cast<double>(in_pieces), 1.02 * static_cast<double>(bytes));
  EXPECT_TRUE(holds_canvas(ts::decode_with_stb(ts::read_file(dir_ / "out.png")), canvas, true));
}

#ifdef TILEJOIN_TEST_ZLIB
// Pictures deflated in pieces by several threads: one zlib stream of the rows as the caller's
// thread alone writes them, with pieces shorter than deflate's window (primed by several before
// them), longer than a band, of one row, a last one shorter, and as few as make the writer split.
TEST_F(PngWriterTest, PiecesMakeOneStreamOfTheRows) {
  struct Case {
    std::uint32_t width, height;
    std::size_t band_bytes;
    std::size_t piece_bytes;  // image data a piece holds: whole rows, at least one
  };
  const Case cases[] = {
      {64, 50, 64 * 4 * 8, 1},             // a row a piece
      {100, 97, 100 * 4 * 3, 2000},        // 6 or 4 rows a piece, bands of 3, the last piece short
      {700, 120, 700 * 4 * 16, 40 * 1024}, // pieces longer than the window and than a band
      {3, 2, 24, 1},                       // two pieces, the fewest that take threads
      {1001, 300, 256 * 1024, 1u << 20},   // fewer than two whole pieces: the caller's thread
  };
  for (const unsigned threads : {2u, 3u, 8u}) {
    for (const bool alpha : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", pieces of " << c.piece_bytes
                                        << " bytes, " << threads << " threads, " << (alpha ? "RGBA" : "RGB"));
        const Bytes canvas = pattern_canvas(c.width, c.height);
        const Bytes file =
            written_png(write_canvas(canvas, c.width, c.height, c.band_bytes, alpha, threads, c.piece_bytes), alpha);
        ASSERT_GT(file.size(), 25u);
        const std::size_t line = 1 + std::size_t{c.width} * (alpha ? 4 : 3);
        const Bytes image = inflate_image_data(file, line * c.height);
        ASSERT_FALSE(image.empty());
        for (std::uint32_t y = 0; y < c.height; ++y) ASSERT_EQ(image[y * line], 0) << "filter type of row " << y;
        EXPECT_TRUE(holds_canvas(ts::decode_with_stb(file), canvas, alpha)) << "samples differ from the canvas";
      }
    }
  }
}

// pngcheck, an independent checker of the chunks, their CRCs and the zlib stream, finds the files
// right: written on the caller's thread alone and in pieces by threads, RGB and RGBA.
TEST_F(PngWriterTest, PngcheckFindsTheFilesRight) {
  if (std::string(PNGCHECK_EXE).empty()) GTEST_SKIP() << "pngcheck not found (Debian: apt-get install pngcheck)";
  const std::uint32_t width = 300;
  const std::uint32_t height = 200;
  const Bytes canvas = pattern_canvas(width, height);
  for (const unsigned threads : {1u, 5u}) {
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << (alpha ? "RGBA" : "RGB"));
      write_canvas(canvas, width, height, 64 * 1024, alpha, threads, 10000);
      EXPECT_EQ(pngcheck_complaint(dir_ / "out.png"), std::string());
    }
  }
}

// The gallery's small files: pixels that deflate would barely shrink are stored (in several
// stored blocks past 64 KiB), others deflated. Either way one whole zlib stream that decodes to
// the pixels, and pngcheck finds the file right.
TEST_F(PngWriterTest, SmallFilesStoredOrDeflatedHoldTheirPixels) {
  enum class Pixels { noise, stripes, flat };
  struct Case {
    const char* what;
    std::uint32_t width, height;
    Pixels pixels;
  };
  // Two deflated files in turn: the stream each thread keeps is reset between them.
  const Case cases[] = {
      {"noise, 4 stored blocks", 300, 200, Pixels::noise},
      {"one pixel", 1, 1, Pixels::noise},
      {"stripes of 8 pixels", 64, 64, Pixels::stripes},
      {"one colour", 100, 50, Pixels::flat},
  };
  std::uint32_t seed = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool noise = c.pixels == Pixels::noise;
    Bytes rgba(std::size_t{c.width} * c.height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      rgba[i] = noise                       ? static_cast<std::uint8_t>(seed >> 24)
                : c.pixels == Pixels::flat ? static_cast<std::uint8_t>(i % 4 * 60 + 10)
                                           : static_cast<std::uint8_t>(i / 32 * 37 + i % 4 * 50);
    }
    const Bytes file = tilebatch::png_of_rgba(c.width, c.height, rgba);
    ASSERT_FALSE(file.empty());
    const std::size_t raw = (std::size_t{c.width} * 4 + 1) * c.height;
    if (noise) {
      EXPECT_GT(file.size(), raw);  // stored
    } else {
      EXPECT_LT(file.size(), raw / 4);  // deflated
    }
    const ts::StbPicture decoded = ts::decode_with_stb(file);
    ASSERT_EQ(decoded.channels, 4);
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      want.push_back(std::uint32_t{rgba[i + 2]} | std::uint32_t{rgba[i + 1]} << 8 | std::uint32_t{rgba[i]} << 16 |
                     std::uint32_t{rgba[i + 3]} << 24);
    }
    EXPECT_TRUE(decoded.picture.pixels == want);
#ifdef TILEJOIN_TEST_ZLIB
    EXPECT_EQ(inflate_image_data(file, raw).size(), raw);
#endif
    if (!std::string(PNGCHECK_EXE).empty()) {
      ts::write_file(dir_ / "out.png", file);
      EXPECT_EQ(pngcheck_complaint(dir_ / "out.png"), std::string());
    }
  }
}

// Each piece is primed with the image data before it: rows that repeat the row above, in pieces of
// one row, deflate to about the size one stream gives, not twice it.
TEST_F(PngWriterTest, PiecesMatchAcrossTheirEdges) {
  const std::uint32_t width = 1000;
  const std::uint32_t height = 64;
  Bytes canvas(std::size_t{width} * height * 4);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < canvas.size() / 2; ++i) {
    state = state * 1103515245u + 12345u;
    const std::size_t row = i / (width * 4);
    const std::size_t at = row * 2 * width * 4 + i % (width * 4);
    canvas[at] = canvas[at + width * 4] = static_cast<std::uint8_t>(state >> 24);
  }
  const std::uint64_t one_stream = write_canvas(canvas, width, height, 64 * 1024, false);
  const std::uint64_t pieces = write_canvas(canvas, width, height, 64 * 1024, false, 4, 1);
  EXPECT_TRUE(holds_canvas(ts::decode_with_stb(ts::read_file(dir_ / "out.png")), canvas, false));
  EXPECT_LT(static_cast<double>(pieces), 1.05 * static_cast<double>(one_stream));
}
#endif

TEST_F(PngWriterTest, ExistingFileIsReplacedWhole) {
  ts::write_file(dir_ / "out.png", Bytes(100000, 0x77));
  const Bytes canvas = pattern_canvas(3, 2);
  const std::uint64_t bytes = write_canvas(canvas, 3, 2, 24, false);
  EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.png"});
  const Bytes file = ts::read_file(dir_ / "out.png");
  EXPECT_EQ(file.size(), bytes);
  EXPECT_TRUE(holds_canvas(ts::decode_with_stb(file), canvas, false));
}

// Refusals and failures of write(): the exact line, nothing left in the directory but the older
// picture of that name, unchanged.
TEST_F(PngWriterTest, FailuresLeaveNothing) {
  const Bytes older(300, 0x5A);
  const std::string out = path();
  const std::string missing = (dir_ / "missing" / "out.png").string();
  struct Case {
    const char* what;
    std::string target;
    std::uint32_t width, height;
    std::size_t band_bytes;
    std::string message;
  };
  const Case cases[] = {
      {"missing directory", missing, 4, 4, 64, "Could not open " + missing + " (No such file or directory)\n"},
      {"no columns", out, 0, 5, 64, out + ": A PNG file cannot hold a picture of 0 x 5 pixels\n"},
      {"no rows", out, 5, 0, 64, out + ": A PNG file cannot hold a picture of 5 x 0 pixels\n"},
      {"too wide", out, 0x80000000u, 1, 64, out + ": A PNG file cannot hold a picture of 2147483648 x 1 pixels\n"},
      {"band short of a row", out, 5, 3, 19, out + ": Band buffer of 19 bytes is smaller than a row of 20 bytes\n"},
  };
  for (const bool alpha : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (alpha ? ", RGBA" : ", RGB"));
      ts::write_file(dir_ / "out.png", older);
      tilebatch::PngFileWriter writer;
      writer.set_alpha(alpha);
      Bytes band(c.band_bytes);
      bool filled = false;
      tilekit::PictureTurn alone;
      try {
        writer.write(c.target, c.width, c.height, band, [&](std::uint32_t, std::uint32_t) { filled = true; }, alone);
        ADD_FAILURE() << "no failure";
      } catch (const tilekit::Failure& failure) {
        EXPECT_EQ(failure.what(), c.message);
      }
      EXPECT_FALSE(filled) << "a band was asked for";
      EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.png"});
      EXPECT_EQ(ts::read_file(dir_ / "out.png"), older);
    }
  }
}

// A fill that throws (a refusal, a cancellation) in the first band or a later one ends the
// picture, on the caller's thread alone or with pieces of a row in flight on others: the
// exception comes through as it was, and no file or temporary file stays.
TEST_F(PngWriterTest, ThrowingFillLeavesNothing) {
  const Bytes older(300, 0x5A);
  const std::uint32_t width = 40;
  const std::uint32_t height = 30;
  for (const unsigned threads : {1u, 4u}) {
  for (const std::uint32_t throw_at : {0u, 12u, 28u}) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(testing::Message() << (cancel ? "cancelled" : "refused") << " at row " << throw_at << ", "
                                      << threads << " threads");
      for (const bool had_older : {false, true}) {
        ts::fs::remove(dir_ / "out.png");
        if (had_older) ts::write_file(dir_ / "out.png", older);
        tilebatch::PngFileWriter writer(threads, 1);
        writer.set_alpha(true);
        Bytes band(std::size_t{width} * 4 * 4);
        bool thrown = false;
        tilekit::PictureTurn alone;
        try {
          writer.write(path(), width, height, band, [&](std::uint32_t first, std::uint32_t count) {
            std::fill(band.begin(), band.end(), static_cast<std::uint8_t>(first));
            if (first <= throw_at && throw_at < first + count) {
              if (cancel) throw tilekit::Cancelled();
              tilekit::fail("atlas.bmp: Broken at row %u\n", first);
            }
          }, alone);
        } catch (const tilekit::Cancelled&) {
          thrown = cancel;
        } catch (const tilekit::Failure& failure) {
          thrown = !cancel;
          EXPECT_EQ(failure.what(), tilekit::format_string("atlas.bmp: Broken at row %u\n", throw_at / 4 * 4));
        }
        EXPECT_TRUE(thrown) << "the fill's exception did not come through";
        if (had_older) {
          EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.png"});
          EXPECT_EQ(ts::read_file(dir_ / "out.png"), older);
        } else {
          EXPECT_TRUE(ts::fs::is_empty(dir_.path()));
        }
      }
    }
  }
  }
}

#ifndef _WIN32
::testing::Matcher<const std::string&> exactly(const std::string& text) { return {text}; }

// A write of the compressed stream that fails part way (past the file size limit) ends the run
// with the file's own refusal, naming the picture, and keeps the older picture; also with the
// pieces deflated by threads, which are joined before the failure comes through.
TEST_F(PngWriterTest, FailedWriteKeepsOlderFile) {
  const Bytes older(300, 0x5A);
  const std::string out = path();
  const std::uint32_t width = 512;
  const std::uint32_t height = 256;
  const Bytes canvas = pattern_canvas(width, height);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ts::write_file(dir_ / "out.png", older);
    EXPECT_EXIT(ts::as_program([&] {
                  std::signal(SIGXFSZ, SIG_IGN);
                  const struct rlimit limit = {4096, 4096};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  write_canvas(canvas, width, height, 64 * 1024, true, threads, 8 * 1024);
                }),
                ts::exited_with_failure(), exactly("Could not write " + out + " (File too large)\n"));
    EXPECT_EQ(ts::list_files(dir_.path()), std::vector<std::string>{"out.png"});
    EXPECT_EQ(ts::read_file(dir_ / "out.png"), older);
  }
}
#endif

// A build without the PNG library refuses every picture with one line and writes nothing.
TEST(PngUnsupportedTest, WriteIsRefused) {
  if (tilebatch::png_supported()) GTEST_SKIP() << "this build writes PNG pictures";
  ts::TempDir dir;
  const std::string out = (dir / "out.png").string();
  tilebatch::PngFileWriter writer;
  Bytes band(64);
  bool filled = false;
  tilekit::PictureTurn alone;
  try {
    writer.write(out, 4, 4, band, [&](std::uint32_t, std::uint32_t) { filled = true; }, alone);
    ADD_FAILURE() << "no failure";
  } catch (const tilekit::Failure& failure) {
    EXPECT_EQ(failure.what(), out + ": This build cannot write PNG pictures (it was built without zlib)\n");
  }
  EXPECT_FALSE(filled);
  EXPECT_TRUE(ts::fs::is_empty(dir.path()));
}

}  // namespace
