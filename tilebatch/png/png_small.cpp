// Small PNG files: zlib's stream at its fastest level (at the default one a thumbnail of a small
// map's picture costs more than the picture) or, for pixels it would barely shrink, stored
// blocks; and a reader of tilebatch's own PNG pictures that inflates their IDAT data as it reads
// the file.
#include "png_small.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <zlib.h>

#include "checksums.h"
#include "tilekit/platform/platform.h"

namespace tilebatch {

namespace {

constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t count) {
  put_u32(out, static_cast<std::uint32_t>(count));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (count > 0) out.insert(out.end(), data, data + count);
  put_u32(out, crc32_of(0, out.data() + start, count + 4));
}

// Whether deflate is worth its time on these pixels: at least one in 8 the same as the one on its
// left. At its fastest level deflate shrinks rows of runs and flat areas many times; rows of
// nearly none (noise, detail averaged down) it shrinks by a few percent at ten times the cost
// of storing them.
bool worth_deflating(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  const std::size_t row_size = std::size_t{width} * 4;
  std::size_t same = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba.data() + row_size * y;
    for (std::size_t x = 4; x < row_size; x += 4) same += std::memcmp(row + x - 4, row + x, 4) == 0 ? 1 : 0;
  }
  return same * 8 >= std::size_t{width} * height;
}

// One deflate stream a thread, reset for each file: starting one (its 256 KiB of tables, which
// the allocator hands back at each end) costs more than deflating a small thumbnail.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() { ready = deflateInit(&stream, Z_BEST_SPEED) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Appends the zlib stream of `raw` at zlib's fastest level; false if zlib fails.
bool deflate_into(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& raw) {
  thread_local Deflater deflater;
  z_stream& stream = deflater.stream;
  if (!deflater.ready || deflateReset(&stream) != Z_OK) return false;
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&stream, static_cast<uLong>(raw.size())));
  stream.next_in = const_cast<Bytef*>(raw.data());
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = out.data() + start;
  stream.avail_out = static_cast<uInt>(out.size() - start);
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return false;
  out.resize(start + stream.total_out);
  return true;
}

// Appends a zlib stream of stored blocks of `raw`: its header, blocks of up to 65535 bytes each
// behind their lengths, the Adler-32 of the data.
void store_into(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& raw) {
  out.insert(out.end(), {0x78, 0x01});
  std::size_t done = 0;
  do {
    const std::size_t count = std::min<std::size_t>(raw.size() - done, 65535);
    const bool last = done + count == raw.size();
    out.insert(out.end(), {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(count),
                           static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(~count),
                           static_cast<std::uint8_t>(~count >> 8)});
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(done),
               raw.begin() + static_cast<std::ptrdiff_t>(done + count));
    done += count;
  } while (done < raw.size());
  put_u32(out, adler32_of(1, raw.data(), raw.size()));
}

// A file read in blocks through the platform layer.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    namespace p = tilekit::platform;
    fd_ = p::open_file(path.c_str(), p::open_read_only | p::open_binary, 0);
    if (fd_ < 0) error_ = p::error_text(errno);
  }
  ~Reader() {
    if (fd_ >= 0) tilekit::platform::close_file(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const std::string& error() const { return error_; }

  // Reads exactly `count` bytes; false at the end of the file or on an error.
  bool read(std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const std::int64_t n = tilekit::platform::read_some(fd_, bytes, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

std::vector<std::uint8_t> png_of_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  const std::size_t row_size = std::size_t{width} * 4;
  std::vector<std::uint8_t> raw;
  raw.reserve((row_size + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const std::uint8_t* row = rgba.data() + row_size * y;
    raw.insert(raw.end(), row, row + row_size);
  }
  std::vector<std::uint8_t> out;
  out.reserve(raw.size() + raw.size() / 65535 * 5 + 128);  // room for the pixels stored
  out.assign(signature.begin(), signature.end());
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, filter method 0, no interlace
  put_chunk(out, "IHDR", header.data(), header.size());
  const std::size_t idat = out.size();
  put_u32(out, 0);
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  if (worth_deflating(width, height, rgba)) {
    if (!deflate_into(out, raw)) return {};
  } else {
    store_into(out, raw);
  }
  const std::size_t length = out.size() - idat - 8;
  for (int k = 0; k < 4; ++k) out[idat + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
  put_u32(out, crc32_of(0, out.data() + idat + 4, length + 4));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

std::string read_png_rows(const std::string& path, const std::function<void(std::uint32_t, std::uint32_t)>& header,
                          const std::function<void(std::uint32_t, std::uint32_t, const std::uint8_t*)>& rows) {
  Reader file(path);
  if (!file.error().empty()) return file.error();
  std::array<std::uint8_t, 8> start{};
  std::array<std::uint8_t, 8> head{};
  std::array<std::uint8_t, 13> ihdr{};
  if (!file.read(start.data(), start.size()) || start != signature || !file.read(head.data(), head.size()) ||
      get_u32(head.data()) != 13 || std::memcmp(head.data() + 4, "IHDR", 4) != 0 || !file.read(ihdr.data(), ihdr.size())) {
    return "not a PNG file";
  }
  const std::uint32_t width = get_u32(ihdr.data());
  const std::uint32_t height = get_u32(ihdr.data() + 4);
  const unsigned colour = ihdr[9];
  if (ihdr[8] != 8 || (colour != 2 && colour != 6) || ihdr[12] != 0) return "not an 8-bit RGB or RGBA PNG file";
  if (width == 0 || height == 0 || width > (1u << 24)) return "a PNG file of no pixels or too wide";
  const std::size_t samples = colour == 6 ? 4 : 3;
  const std::size_t line_size = 1 + std::size_t{width} * samples;
  header(width, height);

  // Rows are inflated into `line`, converted into a band of up to 1 MiB of canvas rows.
  std::vector<std::uint8_t> line(line_size);
  const std::size_t band_rows = std::max<std::size_t>(1, (std::size_t{1} << 20) / (std::size_t{width} * 4));
  std::vector<std::uint8_t> band(band_rows * width * 4);
  std::uint32_t done_rows = 0;
  std::uint32_t band_count = 0;
  std::size_t line_filled = 0;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return "zlib could not start";
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  std::vector<std::uint8_t> chunk;
  std::array<std::uint8_t, 4> crc{};
  if (!file.read(crc.data(), crc.size())) return "the file ends early";
  bool stream_end = false;
  while (!stream_end) {
    if (!file.read(head.data(), head.size())) return "the file ends before its image data does";
    const std::uint32_t length = get_u32(head.data());
    if (length > (1u << 30)) return "a chunk too long";
    chunk.resize(length);
    if (!file.read(chunk.data(), chunk.size()) || !file.read(crc.data(), crc.size())) return "the file ends early";
    if (std::memcmp(head.data() + 4, "IEND", 4) == 0) return "the image data ends early";
    if (std::memcmp(head.data() + 4, "IDAT", 4) != 0) continue;
    stream.next_in = chunk.data();
    stream.avail_in = length;
    while (stream.avail_in > 0 && !stream_end) {
      stream.next_out = line.data() + line_filled;
      stream.avail_out = static_cast<uInt>(line_size - line_filled);
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return "its image data cannot be inflated";
      line_filled = line_size - stream.avail_out;
      if (status == Z_STREAM_END) stream_end = true;
      if (line_filled < line_size) {
        if (status == Z_BUF_ERROR && stream.avail_in > 0) return "its image data cannot be inflated";
        continue;
      }
      line_filled = 0;
      if (done_rows + band_count >= height) return "more image data than rows";
      if (line[0] != 0) return "a row filter other than none";
      std::uint8_t* canvas = band.data() + std::size_t{band_count} * width * 4;
      const std::uint8_t* s = line.data() + 1;
      for (std::uint32_t x = 0; x < width; ++x, canvas += 4, s += samples) {
        canvas[0] = s[2];
        canvas[1] = s[1];
        canvas[2] = s[0];
        canvas[3] = samples == 4 ? s[3] : 255;
      }
      if (++band_count == band_rows || done_rows + band_count == height) {
        rows(done_rows, band_count, band.data());
        done_rows += band_count;
        band_count = 0;
      }
    }
  }
  return done_rows == height ? std::string() : "the image data ends early";
}

}  // namespace tilebatch
