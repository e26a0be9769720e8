// The PNG writer on zlib: the chunks framed here, the image data deflated row by row from
// top-down bands, the stream gathered into large writes of the picture's OutputFile.
//
// A large picture written alone, given threads, is deflated in pieces of whole rows: each piece a
// raw deflate stream primed with the 32 KiB of image data before it (deflateSetDictionary), so
// that its matches reach back as in one stream, and ended on a byte boundary (Z_SYNC_FLUSH; the
// last with Z_FINISH), so that the pieces, after one zlib header and before the Adler-32 of all
// (adler32_combine), make one zlib stream. The caller paints the bands and turns them into
// pieces, the threads deflate them, and the caller frames the pieces done, in order, as IDAT
// chunks and writes them: all file writes stay on the caller's thread, in the turn's steps.
#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "checksums.h"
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

// Ends the run when zlib failed: "Could not write <path> (<zlib's text>)".
void check_zlib(int error, const z_stream& z, const std::string& path) {
  if (error == Z_OK) return;
  tilekit::fail("Could not write %s (%s)\n", path.c_str(), z.msg != nullptr ? z.msg : zError(error));
}

// Starts a deflate stream with the writer's settings: zlib's (window_bits 15) or raw (-15).
void start_deflate(z_stream& z, std::unique_ptr<z_stream, DeflateEnd>& end, int window_bits, const std::string& path) {
  const int error = deflateInit2(&z, compression_level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (error == Z_MEM_ERROR) throw std::bad_alloc();
  check_zlib(error, z, path);
  end.reset(&z);
  check_zlib(deflateTune(&z, good_match, max_insert, nice_match, max_chain), z, path);
}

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
    std::uint32_t crc = crc32_of(0, head.data() + 4, 4);
    if (count > 0) crc = crc32_of(crc, data, count);
    std::array<std::uint8_t, 4> tail{};
    put_u32(tail.data(), crc);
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
    start_deflate(z_, end_, 15, path_);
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

  void check(int error) const { check_zlib(error, z_, path_); }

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


// The bytes of the zlib stream as IDAT chunks of write_buffer_bytes less their frame (the last
// one shorter), as ImageData sends them.
class IdatChunks {
 public:
  explicit IdatChunks(PngStream& stream) : stream_(stream), out_(write_buffer_bytes - chunk_frame_bytes) {}

  void put(const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
      const std::size_t now = std::min(count, out_.size() - used_);
      std::copy_n(data, now, out_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ += now;
      data += now;
      count -= now;
      if (used_ == out_.size()) end();
    }
  }

  void end() {
    if (used_ > 0) stream_.chunk("IDAT", out_.data(), used_);
    used_ = 0;
  }

 private:
  PngStream& stream_;
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
};

// Deflate's window: a piece is primed with as much of the image data before it.
constexpr std::size_t window_bytes = std::size_t{32} << 10;

// A piece holds at most this much image data (more than one row of it only when the row fits),
// so that zlib's counts and adler32_combine's lengths hold it on every platform.
constexpr std::size_t max_piece_bytes = std::size_t{64} << 20;

// A picture goes to threads from two whole pieces on (1 MiB of image data at the usual pieces:
// 512 x 512 pixels RGBA, 591 x 591 RGB). Measured with 8 processors: starting and joining a
// thread takes about 0.07 ms and handing a piece over and back about 0.04 to 0.07 ms, against
// 2.0 to 2.5 ms to deflate a piece of 1 MiB of tile art, so that a second piece deflated beside
// the first saves far more than it costs; a smaller picture is one piece and gains nothing.
// The 6000 x 6000 picture of the examples' map (137 pieces, medians of 9 runs alternating with
// the caller's thread alone): 95 ms against 413 ms, 1.0003 times the size. Pieces of 512 KiB
// (275 pieces) with their output grown as needed instead of sized for the worst case: 60-70 ms
// against 270-380 ms, 1.0012 times the size, peak RSS 10.3 MB against 15.3 (pieces of 1 MiB, the
// same output) and 22 (output for the worst case), 4.2 on one thread.
constexpr std::size_t parallel_from_pieces = 2;

// One piece of the image data (rows with their filter type bytes) on its way through a thread.
struct Piece {
  enum class State { free, queued, done };
  State state = State::free;
  bool last = false;                      // ends the stream (Z_FINISH)
  std::vector<std::uint8_t> rows;         // the piece's image data, `size` bytes of it
  std::size_t size = 0;
  std::vector<std::uint8_t> dictionary;   // the window_bytes (or fewer) before it
  std::vector<std::uint8_t> deflated;     // its raw deflate stream, `deflated_size` bytes of it
  std::size_t deflated_size = 0;
  uLong adler = 0;                        // the Adler-32 of its image data
  std::exception_ptr error;               // a failure of its thread, thrown by the caller
};

// A raw deflate stream with the writer's settings, used again for piece after piece.
class PieceDeflater {
 public:
  explicit PieceDeflater(const std::string& path) : path_(path) { start_deflate(z_, end_, -15, path_); }

  void deflate_piece(Piece& piece) {
    // deflateReset takes the level's matching parameters again: tuned again after it.
    check_zlib(deflateReset(&z_), z_, path_);
    check_zlib(deflateTune(&z_, good_match, max_insert, nice_match, max_chain), z_, path_);
    if (!piece.dictionary.empty()) {
      check_zlib(deflateSetDictionary(&z_, piece.dictionary.data(), static_cast<uInt>(piece.dictionary.size())), z_,
                 path_);
    }
    // Pieces hold at most max_piece_bytes: zlib's counts hold them.
    z_.next_in = piece.rows.data();
    z_.avail_in = static_cast<uInt>(piece.size);
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    // Room for an eighth of the piece first, more as it fills (tile art deflates to a fortieth or
    // less): a slot holds little more than its raw piece.
    const std::size_t room = piece.size / 8 + 64;
    if (piece.deflated.size() < room) piece.deflated.resize(room);
    piece.deflated_size = 0;
    for (;;) {
      z_.next_out = piece.deflated.data() + piece.deflated_size;
      z_.avail_out = static_cast<uInt>(piece.deflated.size() - piece.deflated_size);
      const int error = deflate(&z_, flush);
      piece.deflated_size = piece.deflated.size() - z_.avail_out;
      if (error == Z_STREAM_END) break;
      if (error != Z_BUF_ERROR) check_zlib(error, z_, path_);
      // A flush is complete when it leaves room in the output.
      if (!piece.last && z_.avail_in == 0 && z_.avail_out > 0) break;
      piece.deflated.resize(piece.deflated.size() + piece.deflated.size() / 2 + 64);
    }
    piece.adler = adler32_of(1, piece.rows.data(), piece.size);
  }

 private:
  const std::string& path_;
  z_stream z_{};
  std::unique_ptr<z_stream, DeflateEnd> end_;
};

// The threads that deflate the pieces of one picture, and the pieces: one per thread and one that
// the caller fills, reused in turn. The destructor stops the threads and joins them, on every
// path; with no thread started, the caller deflates each piece as it hands it over.
class PiecePool {
 public:
  PiecePool(unsigned threads, const std::string& path) : path_(path), pieces_(std::size_t{threads} + 1) {
    try {
      for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The picture is deflated by the threads that did start.
    }
    if (threads_.empty()) caller_deflater_ = std::make_unique<PieceDeflater>(path_);
  }

  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  ~PiecePool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  std::size_t size() const { return pieces_.size(); }
  Piece& piece(std::size_t k) { return pieces_[k % pieces_.size()]; }

  // Hands piece k, filled, to a thread.
  void deflate(std::size_t k) {
    Piece& p = piece(k);
    if (caller_deflater_) {
      caller_deflater_->deflate_piece(p);
      p.state = Piece::State::done;
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      p.state = Piece::State::queued;
      queue_.push_back(&p);
    }
    queued_.notify_one();
  }

  // Waits until piece k is deflated; throws its thread's failure.
  Piece& wait(std::size_t k) {
    Piece& p = piece(k);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return p.state == Piece::State::done; });
    if (p.error) std::rethrow_exception(p.error);
    return p;
  }

 private:
  void work() {
    std::unique_ptr<PieceDeflater> deflater;
    for (;;) {
      Piece* p = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        p = queue_.front();
        queue_.pop_front();
      }
      try {
        if (!deflater) deflater = std::make_unique<PieceDeflater>(path_);
        deflater->deflate_piece(*p);
      } catch (...) {
        p->error = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        p->state = Piece::State::done;
      }
      done_.notify_all();
    }
  }

  const std::string& path_;
  std::vector<Piece> pieces_;
  std::unique_ptr<PieceDeflater> caller_deflater_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<Piece*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The image data as pieces of `piece_rows` rows deflated by `threads` threads: the zlib header,
// the pieces in order, the Adler-32 of all the image data, as IDAT chunks.
void write_in_pieces(PngStream& stream, const std::string& path, std::uint32_t width, std::uint32_t height,
                     bool alpha, std::span<std::uint8_t> band, const tilekit::BandFill& fill, std::uint32_t piece_rows,
                     unsigned threads) {
  const std::size_t row_size = std::size_t{width} * 4;
  const std::size_t line_size = 1 + std::size_t{width} * (alpha ? 4 : 3);
  const std::size_t piece_count = (height + std::size_t{piece_rows} - 1) / piece_rows;
  PiecePool pool(static_cast<unsigned>(std::min<std::size_t>(threads, piece_count)), path);
  IdatChunks idat(stream);
  // The zlib header of a 32 KiB window, and the level's flags (2 to 5: 1), a multiple of 31.
  const unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | 1 << 6;
  const std::array<std::uint8_t, 2> zlib_header = {static_cast<std::uint8_t>(header >> 8),
                                                   static_cast<std::uint8_t>(header + 31 - header % 31)};
  idat.put(zlib_header.data(), zlib_header.size());
  uLong adler = adler32(0, nullptr, 0);
  std::size_t written = 0;  // the pieces framed and written, in order
  const auto write_next = [&] {
    Piece& done = pool.wait(written);
    idat.put(done.deflated.data(), done.deflated_size);
    adler = adler32_combine(adler, done.adler, static_cast<z_off_t>(done.size));
    ++written;
  };
  std::vector<std::uint8_t> window;  // the last window_bytes of image data so far
  window.reserve(window_bytes);
  std::size_t filling = 0;
  const auto band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / row_size, height));
  for (std::uint32_t first = 0; first < height;) {
    const std::uint32_t rows = std::min(band_rows, height - first);
    fill(first, rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = first + r;
      Piece& piece = pool.piece(filling);
      if (y % piece_rows == 0) {
        // Piece `filling` takes the place of the one a round before, written first.
        while (written + pool.size() <= filling) write_next();
        piece.rows.resize(line_size * std::min<std::size_t>(piece_rows, height - y));
        piece.size = 0;
        piece.dictionary = window;
        piece.error = nullptr;
      }
      std::uint8_t* line = piece.rows.data() + piece.size;
      line[0] = 0;
      convert_row(band.data() + std::size_t{r} * row_size, width, alpha, line + 1);
      piece.size += line_size;
      if (piece.size == piece.rows.size()) {
        // The window for the next piece: the end of this one, after the window before it if
        // this one is shorter.
        const std::size_t keep = std::min(piece.size, window_bytes);
        const std::size_t old = std::min(window.size(), window_bytes - keep);
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(old));
        window.insert(window.end(), piece.rows.end() - static_cast<std::ptrdiff_t>(keep), piece.rows.end());
        piece.last = y + 1 == height;
        pool.deflate(filling);
        ++filling;
      }
    }
    first += rows;
  }
  while (written < filling) write_next();
  std::array<std::uint8_t, 4> trailer{};
  PngStream::put_u32(trailer.data(), static_cast<std::uint32_t>(adler));
  idat.put(trailer.data(), trailer.size());
  idat.end();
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

  // Pieces of whole rows, as many as piece_bytes_ holds, at most max_piece_bytes; a picture of
  // fewer than two is deflated on this thread (see parallel_from_pieces).
  const std::size_t line_size = 1 + sample_row_size;
  const std::size_t piece_rows = std::max<std::size_t>(1, std::min(piece_bytes_, max_piece_bytes) / line_size);
  const bool in_pieces = threads_ > 1 && !turn.side_by_side() && line_size <= max_piece_bytes &&
                         height / piece_rows >= parallel_from_pieces;
  if (in_pieces) {
    write_in_pieces(stream, path, width, height, alpha_, band, fill, static_cast<std::uint32_t>(piece_rows),
                    threads_ - 1);
  } else {
    std::vector<std::uint8_t> line(1 + sample_row_size, 0);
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
  }
  stream.chunk("IEND", nullptr, 0);
  stream.flush();
  turn.commit();
  return stream.total;
}

}  // namespace tilebatch
