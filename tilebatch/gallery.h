// tilebatch's gallery: a thumbnail of every picture, made from its bands as they are painted,
// and HTML pages of the maps of a run or of a split's reports, which a browser opens from the
// disk or a static server (relative links, one inline style and script, nothing fetched).
//
// DIR/thumbs/<picture path>.png: the picture's path as tilebatch names it (relative to the
// current folder; an absolute one without its root), so that the tasks of a split share one DIR.
// DIR/index.html, index-2.html ...: 500 maps a page, sorted by map path as the jobs are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace tilebatch {

// The longest side of a thumbnail.
inline constexpr std::uint32_t thumbnail_side = 256;

// The maps a page shows.
inline constexpr std::size_t maps_a_page = 500;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size of the thumbnail of a picture: the picture's own up to thumbnail_side, else scaled so
// that its longest side is thumbnail_side (the other rounded, at least 1); 0 x 0 for a picture of
// no pixels.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// A thumbnail made from a picture's rows as they come, in bands going down or going up the
// picture (rows top-down within a band): each thumbnail pixel is the average of the picture's
// pixels it covers (picture column x goes to thumbnail column x * tw / w, rows alike), rounded.
// Holds one row of sums and the thumbnail's own pixels.
class Thumbnail {
 public:
  // `alpha`: keep the pixels' fourth byte, else the thumbnail is opaque.
  Thumbnail(std::uint32_t width, std::uint32_t height, bool alpha);
  bool empty() const { return size_.width == 0; }
  ThumbnailSize size() const { return size_; }
  // Rows first_row .. first_row + count - 1, the top one at `top`, each `stride` bytes after the
  // one above it (negative for a bottom-up file), `bytes_per_pixel` 3 (BGR) or 4 (BGRA). Bands
  // out of order leave the thumbnail incomplete.
  void add(std::uint32_t first_row, std::uint32_t count, const std::uint8_t* top, std::ptrdiff_t stride,
           unsigned bytes_per_pixel);
  // Every row of the picture came.
  bool complete() const { return !broken_ && rows_seen_ == height_; }
  // The thumbnail's pixels, RGBA, rows top-down.
  const std::vector<std::uint8_t>& rgba() const { return pixels_; }

 private:
  template <unsigned Bytes>
  void add_row(std::uint32_t y, const std::uint8_t* row);
  void finish_bin();

  std::uint32_t width_;
  std::uint32_t height_;
  bool alpha_;
  ThumbnailSize size_;
  std::vector<std::uint32_t> column_start_;  // thumbnail column tx covers column_start_[tx] .. [tx + 1] - 1
  std::vector<std::uint64_t> sums_;          // B, G, R, A of each thumbnail column of the row being summed
  std::uint32_t bin_ = 0;                    // the thumbnail row being summed
  std::uint32_t bin_rows_ = 0;               // picture rows summed into it
  std::uint32_t rows_seen_ = 0;
  int direction_ = 0;                        // 1: bands going down, -1: going up
  std::uint32_t next_ = 0;                   // down: the next band's first row; up: the row after it
  bool broken_ = false;
  std::vector<std::uint8_t> pixels_;
};

// The thumbnail's path below DIR for a picture path: "thumbs/", the path's folders and name
// without its root, "." and empty parts dropped and ".." spelt "%2E%2E" so that nothing lands
// outside DIR, then ".png"; its parts with '/' between them.
std::vector<std::string> thumbnail_parts(const std::string& picture);

// The gallery of a run: its thumbnails, written by several threads at once, and the failures to
// write them.
class Gallery {
 public:
  explicit Gallery(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Writes the thumbnail of a picture just written (nothing for one of no pixels).
  void save(const std::string& picture, const Thumbnail& thumbnail);
  // For a picture that is up to date: keeps its thumbnail when DIR has it, else reads the
  // picture (BMP, or PNG as tilebatch writes them) to make one.
  void keep_or_make(const std::string& picture);
  // Message lines of the thumbnails that could not be made or written, in the order met.
  std::vector<std::string> failures() const;

 private:
  void fail_with(const std::string& line);

  std::string dir_;
  mutable std::mutex mutex_;
  std::set<std::string> folders_;  // made already
  std::vector<std::string> failures_;
};

// Writes the pages of `maps` (any order: shown sorted by map path) into `dir`, each page
// through a temporary file renamed over it. Returns the failure's message line, or an empty
// text.
std::string write_pages(const std::string& dir, std::vector<MapResult> maps);

// tilebatch gallery DIR REPORT...: reads the reports as summary does (each share's newest
// complete report counts) and writes the pages of their maps with the thumbnails in DIR, making
// those that are missing from the pictures. Returns the exit status: 0 when the pages are
// written, 1 when they or a thumbnail could not be, usage_status when a file is no report.
int run_gallery(const std::string& dir, const std::vector<std::string>& reports);

// The pieces of the pages, for their tests.
std::string html_escaped(std::string_view text);      // &<>"' as references, bad UTF-8 as U+FFFD
std::string url_part(std::string_view part);           // a path part percent-encoded, bytes as they are
std::string picture_url(const std::string& dir, const std::string& picture, const std::string& current_folder);

}  // namespace tilebatch
