// The PNG writer on zlib: the chunks framed here, the image data deflated row by row from
// top-down bands, the stream gathered into large writes of the picture's OutputFile.
#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#include "tilekit/base/text.h"
#include "tilekit/platform/output_file.h"

namespace tilebatch {

namespace {

// PNG stores sizes as signed 32-bit numbers that must be positive.
constexpr std::uint32_t png_max_side = 0x7FFFFFFF;

// The file's bytes collect in a buffer of this size before each write to the file; an IDAT
// chunk's data is 12 bytes shorter, so that each chunk with its head and CRC makes one write.
constexpr std::size_t write_buffer_bytes = std::size_t{64} << 10;
constexpr std::size_t chunk_frame_bytes = 12;

// Encoder settings, measured on 6000 x 6000 RGBA pictures painted from the examples' tiles
// (200 x 200 cells repeating the example map, and in 5 x 5-cell blocks of it at random offsets)
// against a general image tool's default PNG output, medians of 5 runs alternating with it.
// Tile art repeats whole runs of pixels at a short distance (a row of the example map's tiles),
// so the matches are long, but zlib's presets stop searching at a match of 16 to 32 bytes
// (levels 3 to 5) and miss the longer ones. Level 3's fast matching told to search on up to a
// full 258-byte match, over 8 candidates, hashing the strings of matches up to 64 bytes, writes
// 1.15 (repeating map) and 1.12 (blocks) times the tool's size at 8.8 and 8.4 times its speed.
// The presets (through libspng, no filter), repeating map / blocks: level 3 1.28 / 1.23 at 9.3x /
// 8.5x, level 4 1.24 / 1.14 at 5.3x / 5.1x, level 5 1.19 / 1.10 at 4.6x / 4.4x, level 6 1.02 /
// 1.00 at 3.7x / 3.8x. The up filter: level 3 1.25 / 1.21 at 5.3x / 6.2x, levels 4 to 6 from 8%
// larger to 3% smaller than without it and slower still. A memory level of 9 and Z_FILTERED
// left the sizes as they were. Level 4 told the same (lazy matching, 8 or 16 candidates): 1.05 /
// 1.04 at 6.1x / 5.8x, or 0.97 / 1.01 at 6.2x / 5.1x, too close to a bound of 5 times the speed.
constexpr int compression_level = 3;
constexpr int good_match = 4;
constexpr int max_insert = 64;
constexpr int nice_match = 258;
constexpr int max_chain = 8;

struct DeflateEnd {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

// The bytes of the file: they collect in `pending` and go to the file when it is full and at the
// end; `total` counts them all.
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

  // One chunk: its length, type, data and the CRC of type and data.
  void chunk(const char (&type)[5], const std::uint8_t* data, std::size_t count) {
    std::array<std::uint8_t, 8> head{};
    put_u32(head.data(), static_cast<std::uint32_t>(count));
    std::copy_n(type, 4, head.begin() + 4);
    uLong crc = crc32(0, head.data() + 4, 4);
    if (count > 0) crc = crc32(crc, data, static_cast<uInt>(count));
    std::array<std::uint8_t, 4> tail{};
    put_u32(tail.data(), static_cast<std::uint32_t>(crc));
    put(head.data(), head.size());
    if (count > 0) put(data, count);
    put(tail.data(), tail.size());
  }

  static void put_u32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
  }

  tilekit::OutputFile& file;
  std::vector<std::uint8_t> pending;
  std::uint64_t total = 0;
};

// The deflate stream of the image data, sent as IDAT chunks of write_buffer_bytes less their
// frame (the last one shorter).
class ImageData {
 public:
  ImageData(PngStream& stream, const std::string& path)
      : stream_(stream), path_(path), out_(write_buffer_bytes - chunk_frame_bytes) {
    const int error = deflateInit2(&z_, compression_level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (error == Z_MEM_ERROR) throw std::bad_alloc();
    check(error);
    end_.reset(&z_);
    check(deflateTune(&z_, good_match, max_insert, nice_match, max_chain));
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
  }

  // Deflates `count` bytes (the stream's end with `last`), in pieces that zlib's counts hold.
  void add(const std::uint8_t* data, std::size_t count, bool last) {
    constexpr std::size_t piece = std::size_t{1} << 30;
    do {
      const std::size_t now = std::min(count, piece);
      z_.next_in = const_cast<Bytef*>(data);  // zlib's interface is not const; it only reads
      z_.avail_in = static_cast<uInt>(now);
      data += now;
      count -= now;
      const int flush = last && count == 0 ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        const int error = deflate(&z_, flush);
        if (error != Z_STREAM_END && error != Z_BUF_ERROR) check(error);
        if (z_.avail_out == 0) {
          send(out_.size());
        } else if (error == Z_STREAM_END) {
          send(out_.size() - z_.avail_out);
          break;
        } else if (z_.avail_in == 0) {
          break;
        }
      }
    } while (count > 0);
  }

 private:
  void send(std::size_t bytes) {
    if (bytes > 0) stream_.chunk("IDAT", out_.data(), bytes);
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
  }

  // Ends the run when zlib failed: "Could not write <path> (<zlib's text>)".
  void check(int error) const {
    if (error == Z_OK) return;
    tilekit::fail("Could not write %s (%s)\n", path_.c_str(), z_.msg != nullptr ? z_.msg : zError(error));
  }

  PngStream& stream_;
  const std::string& path_;
  std::vector<std::uint8_t> out_;
  z_stream z_{};
  std::unique_ptr<z_stream, DeflateEnd> end_;
};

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
                                   std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                                   tilekit::PictureTurn& turn) {
  if (width == 0 || height == 0 || width > png_max_side || height > png_max_side) {
    tilekit::fail("%s: A PNG file cannot hold a picture of %u x %u pixels\n", path.c_str(), width, height);
  }
  const std::size_t row_size = std::size_t{width} * 4;
  if (band.size() < row_size) {
    tilekit::fail("%s: Band buffer of %s is smaller than a row of %s\n", path.c_str(),
                  tilekit::counted(band.size(), "byte", "bytes").c_str(),
                  tilekit::counted(row_size, "byte", "bytes").c_str());
  }
  // Each row of samples follows its filter type byte, 0 (none).
  const std::size_t sample_row_size = std::size_t{width} * (alpha_ ? 4 : 3);
  std::vector<std::uint8_t> line(1 + sample_row_size, 0);

  tilekit::OutputFile picture(path);
  turn.create(picture);
  // The size of a deflated picture is not known before it is written: nothing to reserve.
  turn.reserve(tilekit::PictureTurn::size_unknown);
  PngStream stream(picture);
  static constexpr std::array<std::uint8_t, 8> signature = {137, 80, 78, 71, 13, 10, 26, 10};
  stream.put(signature.data(), signature.size());
  // IHDR: width, height, 8 bits a sample, RGB (2) or RGBA (6), deflate, adaptive filtering by
  // row, no interlace.
  std::array<std::uint8_t, 13> header{};
  PngStream::put_u32(header.data(), width);
  PngStream::put_u32(header.data() + 4, height);
  header[8] = 8;
  header[9] = alpha_ ? 6 : 2;
  stream.chunk("IHDR", header.data(), header.size());

  ImageData image(stream, path);
  // Bands from the top of the picture down, as many rows each as the band holds.
  const auto band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / row_size, height));
  for (std::uint32_t first = 0; first < height;) {
    const std::uint32_t rows = std::min(band_rows, height - first);
    fill(first, rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      convert_row(band.data() + std::size_t{r} * row_size, width, alpha_, line.data() + 1);
      image.add(line.data(), line.size(), first + r + 1 == height);
    }
    first += rows;
  }
  stream.chunk("IEND", nullptr, 0);
  stream.flush();
  turn.commit();
  return stream.total;
}

}  // namespace tilebatch
