// tilekit BMP files: opening and reading a BMP file (straight into the caller's buffer where it
// can) and writing pictures, whole or band by band, through the output files of the platform
// part; the layout and encoding themselves are in tilekit/format/bmp_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tilekit/base/bytes.h"
#include "tilekit/format/bmp_format.h"
#include "tilekit/platform/input.h"
#include "tilekit/files/picture_writer.h"
#include "tilekit/platform/output_file.h"

namespace tilekit {

// A BMP file whose headers are read and checked but whose pixel rows are not, so that the caller
// can read them straight into a buffer of its own.
struct BmpSource {
  BmpLayout layout;
  InputOrigin origin;
  // Reads the layout.byte_size bytes of pixel rows, in the file's own row order, into `rows`, once:
  // the file is closed then. Ends the run with a message when the file ends before them.
  std::function<void(std::uint8_t* rows)> read_rows;
};

// Opens a BMP file and checks its headers, with the refusals of read_bmp. A file that is not a
// regular one (a pipe) is read whole first, as read_whole_file does; a regular one stays open in
// the source until its rows are read or the source goes.
BmpSource open_bmp(const std::string& path, std::uint32_t reject_depth_flags);

// The same for a BMP file held in memory, which must outlive the source; its origin is not known.
// The messages name `path`.
BmpSource bmp_in_memory(const std::string& path, Bytes file, std::uint32_t reject_depth_flags);

// Reads an uncompressed BMP file into bottom-up rows of `stride` bytes (byte_size in all), with
// bmp_spare_bytes zero bytes after them (open_bmp; a regular file's rows are read straight into
// them). Ends the run with a message when the file cannot be opened, its depth is rejected, or it
// is not an uncompressed image that the file wholly holds.
void read_bmp(const std::string& path, std::unique_ptr<std::uint8_t[]>& pixels,
              std::uint32_t& byte_size, std::int32_t& width, std::uint32_t& height,
              std::uint32_t& bytes_per_pixel, std::uint32_t& stride,
              std::uint32_t reject_depth_flags);

// Stores pixels as an uncompressed BMP file, rearranged on the way as the flags ask. The file is
// written beside `path` and takes that name only when complete, so a failed run never leaves a
// partial picture under that name, nor a temporary file (OutputFile;
// on interruption too, once main has called clean_up_on_interruption). A new picture has the
// mode of any new file, a replaced one keeps the old file's permission bits. Ends the run with a
// message on failure.
void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t palette_count, const std::uint8_t* palette, std::uint32_t flags);

// The same with no colour table of the caller's (a grey ramp at 1 byte per pixel).
void write_bmp(const std::string& path, const std::uint8_t* pixels, std::uint32_t byte_size,
               std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
               std::uint32_t flags);

// Writes the same file as write_bmp of a top-down width x height canvas of 4-byte pixels with
// bmp_reverse_rows, without the canvas: paint(first_row, row_count) leaves canvas rows first_row
// .. first_row + row_count - 1 in `band` (width x 4 bytes per row), and each band goes out as
// soon as it is painted, from the bottom of the picture up. The band must hold at least one row;
// it is filled with as many as it holds. The file goes through `turn` (see PictureTurn). Returns the bytes of the file.
// Exits with a message on failure, as write_bmp does. The file's space is reserved first where
// the system can (OutputFile::reserve). When overlapped and the picture has more than one band,
// a second thread writes each band (from a copy of it) while the next one is painted (on the
// caller's thread after all when no thread or ring can be had); the file, the messages and the
// order of failures are those of the one-thread loop: a failed write is reported in place of a
// failure of painting that came after it, and an exception of `paint` (Failure, Cancelled,
// bad_alloc) stops the writing thread and reaches the caller.
std::uint64_t write_bmp_bands(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& paint, bool overlapped, PictureTurn& turn);

// The same for a picture written alone.
std::uint64_t write_bmp_bands(const std::string& path, std::uint32_t width, std::uint32_t height,
                              std::span<std::uint8_t> band, const BandFill& paint, bool overlapped = false);

// Most pictures a run writes at once: past 8, the kernel's copy into the page cache is what bounds
// the run (measured: 16 pictures of 36 MB, 8 at once 0.29 x the time of one stream, 15 at once
// 0.27 x).
inline constexpr unsigned max_pictures_at_once = 8;

// The pictures a program's run writes at once: one per usable processor, at most
// max_pictures_at_once.
unsigned pictures_at_once_here();

// The picture writer of BMP files (write_bmp_bands). Up to `pictures` pictures of a run are
// written at once, each on a thread of its own; a picture written alone, when `overlapped`, takes
// a second thread that writes its bands while the next ones are painted.
class BmpFileWriter final : public PictureWriter {
 public:
  // `pictures` at once at most; `overlapped`: a picture's bands may be written on a second thread
  // while the next ones are painted, for a picture written alone, and for pictures written at
  // once where `threads` (the threads the writer may use; `pictures` by default) hold two for each.
  BmpFileWriter(unsigned pictures, bool overlapped, unsigned threads = 0)
      : pictures_(pictures == 0 ? 1 : pictures), overlapped_(overlapped), threads_(threads == 0 ? pictures_ : threads) {}
  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> band,
                      const BandFill& fill, PictureTurn& turn) override;
  unsigned pictures_at_once() const override { return pictures_; }

 private:
  unsigned pictures_;
  bool overlapped_;
  unsigned threads_;
};

// The BMP picture writer of the programs: BmpFileWriter(pictures_at_once_here(), true), on as
// many threads as the processors it may use.
PictureWriter& bmp_file_writer();

// One picture at a time on the caller's thread only: BmpFileWriter(1, false).
PictureWriter& bmp_file_writer_one_thread();

}  // namespace tilekit
