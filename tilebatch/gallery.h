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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace tilebatch {

// The longest side of a thumbnail: a quarter of its picture's, at least thumbnail_least_side (or
// the picture's own where that is shorter) and at most thumbnail_side.
inline constexpr std::uint32_t thumbnail_side = 256;
inline constexpr std::uint32_t thumbnail_least_side = 64;

// The maps a page shows.
inline constexpr std::size_t maps_a_page = 500;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size of the thumbnail of a picture: scaled so that its longest side is as above, the other
// rounded, at least 1 (a picture no longer than thumbnail_least_side is its own thumbnail); 0 x 0
// for a picture of no pixels. A sixteenth of a large picture's pixels, so that the thumbnails of
// small pictures cost a run little beside the pictures.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// A thumbnail made from a picture's rows as they come, in bands going down or going up the
// picture (rows top-down within a band): each thumbnail pixel is the average of the picture's
// pixels it covers (picture column x goes to thumbnail column x * tw / w, rows alike), rounded.
// Holds one row of sums and the thumbnail's own pixels. 4-byte rows up to 65536 pixels wide are
// first added up byte by byte down the rows of a band that one thumbnail row takes (16-bit sums,
// with SSE2 or AVX2 where there are, a strip of columns at a time in registers), folded into the
// thumbnail columns' sums every 257 rows and at the end of each thumbnail row.
class Thumbnail {
 public:
  // `alpha`: keep the pixels' fourth byte, else the thumbnail is opaque; `zero_alpha_opaque`: a
  // picture whose fourth bytes are all 0 is opaque, as readers take a BMP file's (the painters
  // leave 0 there for an atlas without alpha).
  Thumbnail(std::uint32_t width, std::uint32_t height, bool alpha, bool zero_alpha_opaque = false);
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
  void add_by_columns(std::uint32_t first_row, std::uint32_t count, const std::uint8_t* top, std::ptrdiff_t stride);
  void sum_rows(const std::uint8_t* row, std::ptrdiff_t step, std::uint32_t count);
  template <bool FromColumns>
  void finish_bin();
  void fold();
  void end_bin();
  void rows_done(std::uint32_t count);

  std::uint32_t width_;
  std::uint32_t height_;
  bool alpha_;
  bool zero_alpha_opaque_;
  bool any_alpha_ = false;  // a fourth byte other than 0 was seen
  ThumbnailSize size_;
  std::vector<std::uint32_t> column_start_;  // thumbnail column tx covers column_start_[tx] .. [tx + 1] - 1
  std::vector<std::uint64_t> sums_;          // B, G, R, A of each thumbnail column of the row being summed
  bool copy_ = false;                        // the thumbnail is the picture's size
  bool by_columns_ = false;                  // 4-byte rows are summed in column_sums_ first
  std::vector<std::uint16_t> column_sums_;   // of each byte of a picture row, pending_ rows
  std::uint32_t pending_ = 0;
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

// What the pages show of a picture: its size, its bytes, and whether its thumbnail is there.
struct PictureFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  bool thumbnail = false;
};

// The gallery of a run: its thumbnails, written by several threads at once, the facts of the
// pictures written (so that the pages need not read them again), and the failures.
class Gallery {
 public:
  explicit Gallery(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Writes the thumbnail of a picture just written of `bytes` bytes (none for one of no pixels),
  // and keeps its facts.
  void save(const std::string& picture, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
            const Thumbnail* thumbnail);
  // The facts kept of a picture, if any.
  std::optional<PictureFacts> facts(const std::string& picture) const;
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
  std::map<std::string, PictureFacts> facts_;
  std::vector<std::string> failures_;
};

// Writes the pages of `maps` (any order: shown sorted by map path) into `dir`, each page
// through a temporary file renamed over it, on up to `threads` threads; the pictures' facts from
// `known` where it has them, else from their files. Returns the failure's message line (of the
// first page that failed), or an empty text.
std::string write_pages(const std::string& dir, std::vector<MapResult> maps, const Gallery* known = nullptr,
                        unsigned threads = 1);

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
