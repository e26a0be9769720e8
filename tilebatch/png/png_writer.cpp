// The PNG writer on libspng: progressive encoding row by row from top-down bands, the compressed
// stream gathered into large writes of the picture's OutputFile.
#include "png_writer.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "tilekit/text.h"

namespace tilebatch {

namespace {

// PNG stores sizes as signed 32-bit numbers that must be positive.
constexpr std::uint32_t png_max_side = 0x7FFFFFFF;

// Compressed bytes collect in a buffer of this size before each write to the file: libspng hands
// the stream over in two pieces per 8 KiB chunk of image data (chunk head and data, checksum).
constexpr std::size_t write_buffer_bytes = std::size_t{64} << 10;

// Encoder settings, measured on 6000 x 6000 pictures painted from the examples' tiles (200 x 200
// cells of ground and objects, laid at random, in random blocks of the example map, or repeating
// it) and compared with a general image tool's default PNG output. Tile art repeats exact runs
// of pixels, which deflate matches best as they are: with no filter, level 3 writes files 1.19 to
// 1.28 times that tool's size in a tenth to an eighth of its time. Sub, up and paeth filters were
// up to 11% larger (3% smaller on the repeating map) and up to twice as slow, the adaptive choice
// five times as slow; level 4 and above (lazy matching) were 3 to 8% smaller and 1.5 to 2 times as
// slow; Z_RLE, which only matches runs of one byte, left the stream nearly raw.
constexpr int compression_level = 3;
constexpr int compression_strategy = Z_DEFAULT_STRATEGY;
constexpr int filter_choice = SPNG_FILTER_CHOICE_NONE;

struct ContextFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// The destination of libspng's write callback: the bytes collect in `pending` and go to the file
// when it is full and at the end. A failure of the file is a tilekit::Failure, which must not
// unwind through libspng's C frames: the callback keeps it and reports an I/O error instead.
struct PngStream {
  explicit PngStream(tilekit::OutputFile& out) : file(out) { pending.reserve(write_buffer_bytes); }

  void put(const std::uint8_t* data, std::size_t count) {
    total += count;
    if (pending.size() + count > write_buffer_bytes) {
      flush();
      if (count >= write_buffer_bytes) {
        file.write(data, count);
        return;
      }
    }
    pending.insert(pending.end(), data, data + count);
  }

  void flush() {
    file.write(pending.data(), pending.size());
    pending.clear();
  }

  tilekit::OutputFile& file;
  std::vector<std::uint8_t> pending;
  std::uint64_t total = 0;
  std::exception_ptr failure;
};

int write_stream(spng_ctx* /*context*/, void* user, void* data, std::size_t length) {
  auto& stream = *static_cast<PngStream*>(user);
  try {
    stream.put(static_cast<const std::uint8_t*>(data), length);
  } catch (...) {
    stream.failure = std::current_exception();
    return SPNG_IO_ERROR;
  }
  return 0;
}

// Ends the run when a libspng call failed: with the file's own failure when the stream's write
// failed, else with "Could not write <path> (<libspng's text>)".
void check(int error, const PngStream& stream, const std::string& path) {
  if (error == 0) return;
  if (stream.failure) std::rethrow_exception(stream.failure);
  tilekit::fail("Could not write %s (%s)\n", path.c_str(), spng_strerror(error));
}

// Canvas pixels (blue, green, red, fourth byte) to PNG samples: red, green, blue and, with alpha,
// the fourth byte as the alpha.
void convert_row(const std::uint8_t* canvas, std::uint32_t width, bool alpha, std::uint8_t* samples) {
  if (alpha) {
    for (std::uint32_t x = 0; x < width; ++x, canvas += 4, samples += 4) {
      samples[0] = canvas[2];
      samples[1] = canvas[1];
      samples[2] = canvas[0];
      samples[3] = canvas[3];
    }
  } else {
    for (std::uint32_t x = 0; x < width; ++x, canvas += 4, samples += 3) {
      samples[0] = canvas[2];
      samples[1] = canvas[1];
      samples[2] = canvas[0];
    }
  }
}

}  // namespace

bool png_supported() { return true; }

void PngFileWriter::set_alpha(bool rgba) { alpha_ = rgba; }

std::uint64_t PngFileWriter::write(const std::string& path, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> band, const tilekit::BandFill& fill) {
  if (width == 0 || height == 0 || width > png_max_side || height > png_max_side) {
    tilekit::fail("%s: A PNG file cannot hold a picture of %u x %u pixels\n", path.c_str(), width, height);
  }
  const std::size_t row_size = std::size_t{width} * 4;
  if (band.size() < row_size) {
    tilekit::fail("%s: Band buffer of %s is smaller than a row of %s\n", path.c_str(),
                  tilekit::counted(band.size(), "byte", "bytes").c_str(),
                  tilekit::counted(row_size, "byte", "bytes").c_str());
  }
  const std::size_t sample_row_size = std::size_t{width} * (alpha_ ? 4 : 3);
  std::vector<std::uint8_t> samples(sample_row_size);

  tilekit::OutputFile picture(path);
  picture.create();
  PngStream stream(picture);

  const Context context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!context) throw std::bad_alloc();
  spng_ctx* const ctx = context.get();
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = alpha_ ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_png_stream(ctx, write_stream, &stream), stream, path);
  check(spng_set_ihdr(ctx, &header), stream, path);
  check(spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, compression_level), stream, path);
  check(spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, compression_strategy), stream, path);
  check(spng_set_option(ctx, SPNG_FILTER_CHOICE, filter_choice), stream, path);
  check(spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE), stream,
        path);

  // Bands from the top of the picture down, as many rows each as the band holds; the last row's
  // encoding ends the stream (SPNG_EOI).
  const auto band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / row_size, height));
  for (std::uint32_t first = 0; first < height;) {
    const std::uint32_t rows = std::min(band_rows, height - first);
    fill(first, rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      convert_row(band.data() + std::size_t{r} * row_size, width, alpha_, samples.data());
      const int error = spng_encode_row(ctx, samples.data(), samples.size());
      const bool last_row = first + r + 1 == height;
      if (!(last_row && error == SPNG_EOI)) check(error, stream, path);
    }
    first += rows;
  }
  stream.flush();
  picture.commit();
  return stream.total;
}

}  // namespace tilebatch
