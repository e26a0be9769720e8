// BMP files: opening and reading inputs, and writing 8- to 32-bit pictures whole or by bands.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "tilekit/files/bmp_file.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/base/text.h"
#include "tilekit/platform/reading.h"

namespace tilekit {

BmpSource bmp_in_memory(const std::string& path, Bytes file, std::uint32_t reject_depth_flags) {
  BmpSource source;
  source.layout = check_bmp_file(path, file, reject_depth_flags);
  const std::uint8_t* const pixels = file.data() + source.layout.pixel_offset;
  const std::size_t byte_size = source.layout.byte_size;
  source.read_rows = [pixels, byte_size](std::uint8_t* rows) {
    if (byte_size != 0) std::memcpy(rows, pixels, byte_size);
  };
  return source;
}

namespace {

// The descriptor of a source's file: closed once its rows are read, or when the source goes
// unread. An open file could not be deleted on Windows, nor replaced there by a picture.
struct SourceFile {
  explicit SourceFile(int descriptor) : fd(descriptor) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() { close(); }
  void close() {
    if (fd >= 0) platform::close_file(fd);
    fd = -1;
  }
  int fd;
};

}  // namespace

BmpSource open_bmp(const std::string& path, std::uint32_t reject_depth_flags) {
  platform::FileStatus status;
  InputOrigin origin;
  const auto file = std::make_shared<SourceFile>(open_for_reading(path, status, origin));
  if (!status.is_regular) {
    // A pipe cannot seek to the pixels, and has no size to check the headers against: read whole.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    if (!read_to_end(path, file->fd, *bytes, max_stream_input_bytes)) fail("%s: Input larger than 8 GiB\n", path.c_str());
    BmpSource source = bmp_in_memory(path, *bytes, reject_depth_flags);
    source.origin = origin;
    source.read_rows = [bytes, read = std::move(source.read_rows)](std::uint8_t* rows) { read(rows); };
    return source;
  }
  // A regular file: its headers now, its rows later, straight into the caller's buffer.
  std::uint8_t headers[bmp_mask_header_bytes];
  const std::uint64_t got = read_up_to(path, file->fd, headers, bmp_mask_header_bytes);
  BmpSource source;
  source.layout = check_bmp_headers(path, Bytes(headers, static_cast<std::size_t>(got)),
                                    static_cast<std::uint64_t>(status.size < 0 ? 0 : status.size), reject_depth_flags);
  source.origin = origin;
  source.read_rows = [file, path, layout = source.layout](std::uint8_t* rows) {
    if (layout.byte_size != 0 &&
        (file->fd < 0 || read_up_to_at(path, file->fd, rows, layout.byte_size, layout.pixel_offset) != layout.byte_size)) {
      fail_invalid_bmp(path, "pixel data reaches past the end of the file");
    }
    file->close();
  };
  return source;
}

void read_bmp(const std::string& path, std::unique_ptr<std::uint8_t[]>& pixels,
              std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
              std::uint32_t& bytes_per_pixel, std::uint32_t& stride,
              std::uint32_t reject_depth_flags) {
  const BmpSource source = open_bmp(path, reject_depth_flags);
  pixels = bottom_up_rows(source.layout, source.read_rows, byte_size, width, height, bytes_per_pixel, stride);
}

namespace {

// Pixel data is written in pieces of about this size: bounded memory, and faster than one huge
// write when memory is cold.
constexpr std::size_t write_chunk_bytes = std::size_t{1} << 20;

// Rows at least this long are written straight from the pixels, many rows per call, instead of
// being copied into a piece buffer first.
constexpr std::size_t gather_row_bytes = 512;

// Rows gathered into writes of about write_chunk_bytes (a row longer than that on its own).
class RowGather {
 public:
  explicit RowGather(OutputFile& picture) : picture_(picture) {}
  void add(const std::uint8_t* data, std::size_t size) {
    if (count_ > 0 && (count_ == platform::max_write_pieces || bytes_ + size > write_chunk_bytes)) flush();
    pieces_[count_++] = {data, size};
    bytes_ += size;
  }
  void flush() {
    if (count_ > 0) picture_.write_gathered(pieces_, count_);
    count_ = 0;
    bytes_ = 0;
  }

 private:
  OutputFile& picture_;
  platform::WritePiece pieces_[platform::max_write_pieces];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Writes `head`, then `height` rows of row_size bytes from `pixels`, the last row first when
// reversed, in calls of about write_chunk_bytes.
void put_rows_gathered(OutputFile& picture, const std::vector<std::uint8_t>& head, const std::uint8_t* pixels,
                       std::size_t row_size, std::uint32_t height, bool reverse) {
  RowGather gather(picture);
  if (!head.empty()) gather.add(head.data(), head.size());
  for (std::uint32_t file_row = 0; file_row < height; ++file_row) {
    const std::uint32_t source_row = reverse ? height - 1 - file_row : file_row;
    gather.add(pixels + source_row * row_size, row_size);
  }
  gather.flush();
}

}  // namespace

void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t palette_count, const std::uint8_t* palette, std::uint32_t flags) {
  const bool reverse_rows = (flags & bmp_reverse_rows) != 0;
  const bool swap_red_blue = (flags & bmp_swap_red_blue) != 0 && bytes_per_pixel > 2;
  const bool packed_rows = (flags & bmp_packed_rows) != 0;
  // Reversing the first four bytes needs pixels of four bytes or more; smaller pixels ignore it.
  const bool reverse_pixel_bytes = (flags & bmp_reverse_pixel_bytes) != 0 && bytes_per_pixel >= 4;
  const bool rearrange = reverse_rows || swap_red_blue || packed_rows || reverse_pixel_bytes;

  const std::uint64_t row_bytes = std::uint64_t{width} * bytes_per_pixel;
  const std::uint64_t stride = (row_bytes + 3) & ~std::uint64_t{3};
  const std::uint64_t source_stride = packed_rows ? row_bytes : stride;
  const std::uint64_t pixel_bytes = rearrange ? stride * height : byte_size;
  const std::uint64_t palette_bytes =
      bytes_per_pixel == 1 ? (palette_count != 0 ? std::uint64_t{palette_count} * 4 : 1024) : 0;
  const std::uint64_t file_bytes = bmp_header_bytes + palette_bytes + pixel_bytes;
  if (bytes_per_pixel == 0 || bytes_per_pixel > 8191) {
    fail("%s: Cannot store %u bytes per pixel in a BMP file\n", path.c_str(), bytes_per_pixel);
  }
  require_storable(path, width, height, bytes_per_pixel, file_bytes);
  if (rearrange && source_stride * height > byte_size) {
    fail("%s: Pixel buffer of %s is smaller than the %s of %s\n", path.c_str(), counted(byte_size, "byte", "bytes").c_str(),
         counted(source_stride * height, "byte", "bytes").c_str(), counted(height, "row", "rows").c_str());
  }

  // Headers and colour table go out in the first piece.
  std::vector<std::uint8_t> piece(bmp_header_bytes + static_cast<std::size_t>(palette_bytes));
  fill_bmp_headers(piece.data(), width, height, bytes_per_pixel, static_cast<std::uint32_t>(palette_bytes),
               static_cast<std::uint32_t>(file_bytes));
  if (palette_bytes != 0) {
    std::uint8_t* table = piece.data() + bmp_header_bytes;
    if (palette != nullptr) {
      std::memcpy(table, palette, static_cast<std::size_t>(palette_bytes));
    } else {
      // Grey ramp: entry i is blue = green = red = i; entries past 255 stay zero.
      for (std::size_t i = 0; i < 256 && i * 4 < palette_bytes; ++i) {
        table[i * 4] = table[i * 4 + 1] = table[i * 4 + 2] = static_cast<std::uint8_t>(i);
      }
    }
  }

  OutputFile picture(path);
  picture.create();

  if (!rearrange) {
    picture.write(piece.data(), piece.size());
    for (std::uint64_t done = 0; done < pixel_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(write_chunk_bytes, pixel_bytes - done));
      picture.write(pixels + done, n);
      done += n;
    }
    picture.commit();
    return;
  }

  const auto row_size = static_cast<std::size_t>(stride);
  if (!swap_red_blue && !packed_rows && !reverse_pixel_bytes && row_size >= gather_row_bytes) {
    // Only the row order changes: the rows go out as they are.
    put_rows_gathered(picture, piece, pixels, row_size, height, reverse_rows);
    picture.commit();
    return;
  }

  // Rearranged rows are assembled in a buffer of about write_chunk_bytes (at least one row).
  // No larger than the rows need: a small picture does not fault in a whole chunk.
  const std::size_t rows_per_piece =
      row_size == 0 ? 1 : std::clamp<std::size_t>(write_chunk_bytes / row_size, 1, std::max<std::uint32_t>(height, 1));
  piece.resize(std::max(piece.size(), rows_per_piece * row_size));
  std::size_t used = bmp_header_bytes + static_cast<std::size_t>(palette_bytes);
  for (std::uint32_t file_row = 0; row_size != 0 && file_row < height; ++file_row) {
    if (piece.size() - used < row_size) {
      picture.write(piece.data(), used);
      used = 0;
    }
    const std::uint32_t source_row = reverse_rows ? height - 1 - file_row : file_row;
    rearrange_row(piece.data() + used, pixels + source_row * source_stride, static_cast<std::size_t>(source_stride),
                  row_size, static_cast<std::size_t>(row_bytes), bytes_per_pixel, reverse_pixel_bytes, swap_red_blue);
    used += row_size;
  }
  picture.write(piece.data(), used);
  picture.commit();
}

void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t flags) {
  write_bmp(path, pixels, byte_size, width, height, bytes_per_pixel, 0, nullptr, flags);
}

namespace {

// Bands that the painting thread may be ahead of the writing one: a few, so that neither waits
// for the other at every band.
constexpr std::size_t bands_in_flight = 8;

// Writes the bands of one picture on a thread of its own while the caller paints the next ones:
// the caller hands over each painted band (copied into a ring of bands_in_flight slots) and
// paints on while the ring is written. A failed write is kept and handed back to the caller at
// its next band or at the end, so the first failure in writing order ends the run; the thread is
// always stopped and joined before the picture's file is removed.
class BandWriter {
 public:
  // Without the memory or a thread for it, the writer is not started(): the caller writes on its
  // own thread then, as when not overlapped.
  BandWriter(OutputFile& picture, std::vector<std::uint8_t>& head, std::size_t row_size, std::size_t band_bytes)
      : picture_(picture), head_(head), row_size_(row_size), band_bytes_(band_bytes) {
    try {
      ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(band_bytes * bands_in_flight);
      thread_ = std::thread([this] { run(); });
    } catch (const std::bad_alloc&) {
      ring_.reset();
    } catch (const std::system_error&) {
      ring_.reset();
    }
  }
  BandWriter(const BandWriter&) = delete;
  BandWriter& operator=(const BandWriter&) = delete;
  ~BandWriter() { stop(); }

  // Hands over `rows` painted rows from `band` once the ring has room; rethrows the failure of
  // an earlier write instead.
  void hand_over(const std::uint8_t* band, std::uint32_t rows) {
    std::size_t slot = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (filled_ == bands_in_flight) {
        painter_waits_ = true;
        room_.wait(lock, [&] { return filled_ < bands_in_flight || error_; });
        painter_waits_ = false;
      }
      if (error_) std::rethrow_exception(error_);
      slot = (first_ + filled_) % bands_in_flight;
    }
    // The slot is the painter's until it is counted as filled.
    std::memcpy(ring_.get() + slot * band_bytes_, band, rows * row_size_);
    rows_[slot] = rows;
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++filled_;
      wake = writer_waits_;
    }
    if (wake) work_.notify_one();
  }

  // Waits for the last band and stops the thread; rethrows a failure of any write.
  void finish() {
    stop();
    if (error_) std::rethrow_exception(error_);
  }

  // Stops the thread once the bands handed over are written, or at a failed write: what an
  // exception of the caller's painting does on its way out, too.
  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  bool started() const { return thread_.joinable(); }

  // True when a write has failed: its failure comes first in writing order.
  bool failed() const { return error_ != nullptr; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (filled_ == 0) {
        if (stopping_) return;
        writer_waits_ = true;
        work_.wait(lock, [&] { return filled_ > 0 || stopping_; });
        writer_waits_ = false;
        continue;
      }
      // The filled slots up to the end of the ring go out together, in writes of about
      // write_chunk_bytes, each band last row first.
      const std::size_t first = first_;
      const std::size_t count = std::min(filled_, bands_in_flight - first);
      lock.unlock();
      std::exception_ptr error;
      try {
        RowGather gather(picture_);
        if (!head_.empty()) gather.add(head_.data(), head_.size());
        for (std::size_t slot = first; slot < first + count; ++slot) {
          const std::uint8_t* band = ring_.get() + slot * band_bytes_;
          for (std::uint32_t row = rows_[slot]; row > 0; --row) gather.add(band + (row - 1) * row_size_, row_size_);
        }
        gather.flush();
        head_.clear();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      first_ = (first_ + count) % bands_in_flight;
      filled_ -= count;
      const bool wake = painter_waits_ || error;
      if (error) error_ = error;
      if (wake) room_.notify_one();
      // After a failure nothing more is written: the caller learns of it at its next step.
      if (error_) return;
    }
  }

  OutputFile& picture_;
  std::vector<std::uint8_t>& head_;
  const std::size_t row_size_;
  const std::size_t band_bytes_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::uint32_t rows_[bands_in_flight] = {};
  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for a band
  std::condition_variable room_;  // the painter waits for a free slot
  std::size_t first_ = 0;         // the slot written next
  std::size_t filled_ = 0;        // slots handed over and not yet written
  bool writer_waits_ = false;
  bool painter_waits_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

std::uint64_t write_bmp_bands(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& paint, bool overlapped, PictureTurn& turn) {
  const std::size_t row_size = std::size_t{width} * 4;
  const std::uint64_t file_bytes = bmp_header_bytes + std::uint64_t{row_size} * height;
  require_storable(path, width, height, 4, file_bytes);
  if (band.size() < row_size) {
    fail("%s: Band buffer of %s is smaller than a row of %s\n", path.c_str(), counted(band.size(), "byte", "bytes").c_str(),
         counted(row_size, "byte", "bytes").c_str());
  }
  std::vector<std::uint8_t> head(bmp_header_bytes);
  fill_bmp_headers(head.data(), width, height, 4, 0, static_cast<std::uint32_t>(file_bytes));

  const auto band_rows =
      row_size == 0 ? height : static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / row_size, height));
  // A picture of one band that goes out in one gathered write (the header and every row).
  const bool one_write = band_rows >= height && file_bytes <= write_chunk_bytes && height < platform::max_write_pieces;

  OutputFile picture(path);
  turn.create(picture);
  // Space for the whole file first: a full disk is found before anything is painted, and the
  // writes go faster into blocks already reserved. A picture of one write gains nothing from it
  // (its write finds a full disk as early, and allocates its blocks at once), and the call costs
  // a small picture a tenth of its time in the system: it keeps only its place in writing order.
  turn.reserve(one_write ? PictureTurn::size_unknown : file_bytes);
  const auto commit = [&] {
    turn.commit();
    return file_bytes;
  };
  if (row_size == 0 || height == 0) {
    picture.write(head.data(), head.size());
    return commit();
  }
  // Bands from the bottom of the picture up, each written last row first; the header goes with
  // the first.
  const auto write_here = [&] {
    for (std::uint32_t end = height; end > 0;) {
      const std::uint32_t rows = std::min(band_rows, end);
      end -= rows;
      paint(end, rows);
      put_rows_gathered(picture, head, band.data(), row_size, rows, true);
      head.clear();
    }
    return commit();
  };
  if (!overlapped || band_rows >= height) return write_here();
  BandWriter writer(picture, head, row_size, std::size_t{band_rows} * row_size);
  if (!writer.started()) return write_here();
  try {
    for (std::uint32_t end = height; end > 0;) {
      const std::uint32_t rows = std::min(band_rows, end);
      end -= rows;
      paint(end, rows);
      writer.hand_over(band.data(), rows);
    }
  } catch (...) {
    // A band written before this one failed first: that is the run's failure.
    writer.stop();
    if (writer.failed()) writer.rethrow();
    throw;
  }
  writer.finish();
  return commit();
}

std::uint64_t write_bmp_bands(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& paint, bool overlapped) {
  PictureTurn alone;
  return write_bmp_bands(path, width, height, band, paint, overlapped, alone);
}

unsigned pictures_at_once_here() { return std::min(platform::usable_processors(), max_pictures_at_once); }

std::uint64_t BmpFileWriter::write(const std::string& path, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> band, const BandFill& fill, PictureTurn& turn) {
  // Pictures written at once share the writing among their threads already; a second thread each
  // pays only where the processors are there to paint while the others write (the benchmark's
  // 4 pictures of 144 MB on 8 processors: 1.20 to 1.05 times 4 bare writers at once).
  const bool second_thread = !turn.side_by_side() || 2 * std::uint64_t{turn.pictures_at_once()} <= threads_;
  return write_bmp_bands(path, width, height, band, fill, overlapped_ && second_thread, turn);
}

PictureWriter& bmp_file_writer() {
  static const unsigned processors = platform::usable_processors();
  static BmpFileWriter writer(std::min(processors, max_pictures_at_once), true, processors);
  return writer;
}

PictureWriter& bmp_file_writer_one_thread() {
  static BmpFileWriter writer(1, false);
  return writer;
}

}  // namespace tilekit
