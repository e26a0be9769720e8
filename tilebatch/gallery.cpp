// The gallery's thumbnails and pages.
#include "gallery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// SSE2 belongs to every x86-64 processor, so _M_X64 alone is proof enough where the compiler does
// not define __SSE2__.
#define TILEBATCH_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// This says that the AVX2 form can be compiled, not that it may run: has_avx2 decides that while
// the program runs. The target attribute on sum_strips_avx2 keeps the AVX2 instructions out of all
// the other functions.
#define TILEBATCH_AVX2 1
#endif

#include "job_lines.h"
#include "options.h"
#include "parallel.h"
#include "paths.h"
#include "summary.h"
#include "tilekit/base/text.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/platform/platform.h"
#include "tilekit/program/messages.h"

#ifdef TILEBATCH_PNG
#include "png_small.h"
#endif

namespace tilebatch {

namespace {

using tilekit::format_string;

// t * total / parts rounded up: the first picture column (or row) of thumbnail column t.
std::uint32_t part_start(std::uint32_t t, std::uint32_t total, std::uint32_t parts) {
  // Rounding up makes this the counterpart of the rounded-down t = x * parts / total that add_row
  // uses for rows. With total 10 and parts 4 the starts are 0, 3, 5, 8, and t = parts gives 10,
  // the end of the last part. The product is taken in 64 bits because it can pass 32.
  return static_cast<std::uint32_t>((std::uint64_t{t} * total + parts - 1) / parts);
}

#ifdef TILEBATCH_AVX2
// sum_rows' strips of 64 bytes with AVX2, where the processor has it: each 16 bytes of a row
// widened to 16 bits by one instruction. Returns the bytes done.
__attribute__((target("avx2"))) std::size_t sum_strips_avx2(std::uint16_t* sums, const std::uint8_t* row,
                                                           std::ptrdiff_t step, std::uint32_t count,
                                                           std::size_t bytes) {
  // Each strip is 16 pixels wide, its 64 sums held in four registers while the inner loop goes
  // down the rows. The additions wrap at 16 bits, so the caller must keep the rows added since the
  // last clearing to 257.
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    __m256i* at = reinterpret_cast<__m256i*>(sums + i);
    __m256i s0 = _mm256_loadu_si256(at);
    __m256i s1 = _mm256_loadu_si256(at + 1);
    __m256i s2 = _mm256_loadu_si256(at + 2);
    __m256i s3 = _mm256_loadu_si256(at + 3);
    const std::uint8_t* p = row + i;
    for (std::uint32_t k = 0; k < count; ++k, p += step) {
      const __m128i* q = reinterpret_cast<const __m128i*>(p);
      s0 = _mm256_add_epi16(s0, _mm256_cvtepu8_epi16(_mm_loadu_si128(q)));
      s1 = _mm256_add_epi16(s1, _mm256_cvtepu8_epi16(_mm_loadu_si128(q + 1)));
      s2 = _mm256_add_epi16(s2, _mm256_cvtepu8_epi16(_mm_loadu_si128(q + 2)));
      s3 = _mm256_add_epi16(s3, _mm256_cvtepu8_epi16(_mm_loadu_si128(q + 3)));
    }
    _mm256_storeu_si256(at, s0);
    _mm256_storeu_si256(at + 1, s1);
    _mm256_storeu_si256(at + 2, s2);
    _mm256_storeu_si256(at + 3, s3);
  }
  // Up to 63 bytes of the row can remain; sum_rows goes on from this index.
  return i;
}

bool has_avx2() {
  // The processor is asked once; the static keeps the answer for later calls.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The 16-bit sums of 4-byte pixels from `column` up to `end` added per channel (B, G, R, A),
// `column` left at `end`. 32 bits hold them: at most 65536 picture columns.
#ifdef TILEBATCH_SSE2
inline __m128i sum_lanes(const std::uint16_t*& column, const std::uint16_t* end) {
  // Interleaving with zero widens the 16-bit sums to 32 bits. The widest case still fits: 65536
  // columns * 65535 = 4294901760, below 2^32.
  const __m128i zero = _mm_setzero_si128();
  __m128i bgra = zero;
  // Two pixels a load, then the one left.
  for (; end - column >= 8; column += 8) {
    const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column));
    bgra = _mm_add_epi32(bgra, _mm_add_epi32(_mm_unpacklo_epi16(two, zero), _mm_unpackhi_epi16(two, zero)));
  }
  // Columns begin and end on whole pixels, so what is left is nothing or exactly four sums. The
  // 8-byte load reads just those and does not run past the end of the array.
  if (column < end) {
    bgra = _mm_add_epi32(bgra, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column)), zero));
    column += 4;
  }
  return bgra;
}

// One thumbnail pixel from its B, G, R, A sums: each (sum + half) * multiplier >> 32 as
// finish_bin's scalar form, the products in 64 bits; the bytes R, G, B, A.
inline std::uint32_t average_pixel(__m128i bgra, __m128i half, __m128i multiplier) {
  // _mm_mul_epu32 multiplies only lanes 0 and 2 (B and R), so G and A are shifted down into those
  // places for a second multiplication.
  const __m128i n = _mm_add_epi32(bgra, half);
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(n, multiplier), 32);
  // The quotients of G and A already stand in the upper halves of their 64-bit products, which is
  // where lanes 1 and 3 belong. The mask on the next line drops the lower halves, and no shift is
  // needed.
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(n, 32), multiplier);
  __m128i v = _mm_or_si128(even, _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
  // Swaps lanes 0 and 2, turning B, G, R, A into R, G, B, A.
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 0, 1, 2));
  // An average is at most 255, so the saturation of the two packing steps changes no value.
  v = _mm_packs_epi32(v, v);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}
#endif

// The same into `lanes`.
inline void add_lanes(const std::uint16_t*& column, const std::uint16_t* end, std::uint32_t* lanes) {
#ifdef TILEBATCH_SSE2
  // `column` is passed on by reference, so one call leaves it where the next thumbnail column
  // begins.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum_lanes(column, end));
#else
  // The callers pass an array they have not initialised, so it is cleared here.
  lanes[0] = lanes[1] = lanes[2] = lanes[3] = 0;
  for (; column < end; column += 4) {
    for (int c = 0; c < 4; ++c) lanes[c] += column[c];
  }
#endif
}

std::vector<std::uint8_t> png_file_of(const Thumbnail& thumbnail) {
#ifdef TILEBATCH_PNG
  return png_of_rgba(thumbnail.size().width, thumbnail.size().height, thumbnail.rgba());
#else
  (void)thumbnail;
  // An empty result stands for a file that could not be made; Gallery::save tests for it and
  // records a failure.
  return {};
#endif
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint32_t longest = std::max(width, height);
  // The aim is a quarter of the longest side, held between the two limits. The lower limit is
  // itself cut to `longest`, so a small picture keeps its own size and is not enlarged.
  const std::uint32_t side = std::clamp<std::uint32_t>(longest / 4, std::min(longest, thumbnail_least_side), thumbnail_side);
  const auto scaled = [longest, side](std::uint32_t length) {
    // Rounds to nearest, and at least 1 so that a very thin picture keeps a visible line. With
    // longest 400 and side 100, a length of 6 gives (600 + 200) / 400 = 2, while a length of 1
    // gives 300 / 400 = 0 and is raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{length} * side + longest / 2) / longest));
  };
  return {scaled(width), scaled(height)};
}

// The way the rows will be reduced is settled here once: copied when the thumbnail has the
// picture's size, summed per picture column in 16 bits when the width allows it, else summed per
// thumbnail column row by row. A picture that is empty() gets no buffers, and add returns at once
// for it.
Thumbnail::Thumbnail(std::uint32_t width, std::uint32_t height, bool alpha, bool zero_alpha_opaque)
    : width_(width), height_(height), alpha_(alpha), zero_alpha_opaque_(zero_alpha_opaque), size_(thumbnail_size(width, height)) {
  if (empty()) return;
  // One entry more than there are columns: the last is width_, so that column t is the half-open
  // range from entry t to entry t + 1, the last column included.
  column_start_.resize(std::size_t{size_.width} + 1);
  for (std::uint32_t t = 0; t <= size_.width; ++t) column_start_[t] = part_start(t, width_, size_.width);
  sums_.assign(std::size_t{size_.width} * 4, 0);
  copy_ = size_.width == width_ && size_.height == height_;
  // sum_lanes adds 16-bit sums into 32 bits, which holds for up to 65536 columns in one thumbnail
  // column. Wider pictures go through add_row.
  by_columns_ = !copy_ && width_ <= 65536;
  if (by_columns_) column_sums_.assign(std::size_t{width_} * 4, 0);
  pixels_.assign(std::size_t{size_.width} * size_.height * 4, 0);
}

// Takes one picture row of 3 or 4 bytes a pixel. A copied picture gets its pixels straight away;
// otherwise the row is added to sums_ for the thumbnail row it falls in, and that row is averaged
// when a picture row of another one arrives.
template <unsigned Bytes>
void Thumbnail::add_row(std::uint32_t y, const std::uint8_t* row) {
  if (copy_) {
    // The place follows from y, not from the order of arrival, so bands going up the picture land
    // correctly too.
    std::uint8_t* out = pixels_.data() + std::size_t{y} * width_ * 4;
    std::uint8_t alpha_bits = 0;
    for (std::uint32_t x = 0; x < width_; ++x, row += Bytes, out += 4) {
      // The rows come as B, G, R; the thumbnail is kept as R, G, B, A.
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
      // The bits of all alpha bytes are collected even when alpha_ is off. For 3-byte rows they
      // stay 0.
      if constexpr (Bytes == 4) alpha_bits = static_cast<std::uint8_t>(alpha_bits | row[3]);
      // Bytes - 1 rather than 3 keeps the index inside the pixel when this is compiled for 3-byte
      // rows, where the branch is not taken.
      out[3] = Bytes == 4 && alpha_ ? row[Bytes - 1] : 255;
    }
    any_alpha_ = any_alpha_ || alpha_bits != 0;
    rows_done(1);
    return;
  }
  // The thumbnail row this picture row belongs to. For 10 rows reduced to 4, rows 0 to 2 give 0,
  // rows 3 and 4 give 1, rows 5 to 7 give 2, rows 8 and 9 give 3, the same borders as part_start.
  const auto bin = static_cast<std::uint32_t>(std::uint64_t{y} * size_.height / height_);
  // The open thumbnail row must be finished before bin_ changes, because finish_bin writes to the
  // row bin_ names. Testing for a different bin, not a greater one, serves both directions.
  if (bin_rows_ > 0 && bin != bin_) end_bin();
  bin_ = bin;
  ++bin_rows_;
  // sums_ is 64 bits wide because a thumbnail row may gather many picture rows, while the sums of
  // one row below need only 32.
  std::uint64_t* sum = sums_.data();
  const std::uint8_t* pixel = row;
  for (std::uint32_t t = 0; t < size_.width; ++t, sum += 4) {
    // A thumbnail column's share of one row fits 32 bits: fewer than 2^24 pixels of 8 bits.
    std::uint32_t b = 0;
    std::uint32_t g = 0;
    std::uint32_t r = 0;
    std::uint32_t a = 0;
    // `pixel` is not reset between columns; it runs on to where the next column starts.
    const std::uint8_t* end = row + std::size_t{column_start_[t + 1]} * Bytes;
    for (; pixel < end; pixel += Bytes) {
      b += pixel[0];
      g += pixel[1];
      r += pixel[2];
      if constexpr (Bytes == 4) a += pixel[3];
    }
    sum[0] += b;
    sum[1] += g;
    sum[2] += r;
    sum[3] += a;
  }
  // Comes after the sums, since the last row makes rows_done average the open thumbnail row.
  rows_done(1);
}

// Adds `count` rows, `row` the first and each next `step` bytes on, to the bytes' 16-bit sums:
// a strip of columns at a time in registers, down all the rows, so that each sum is loaded and
// stored once a call.
void Thumbnail::sum_rows(const std::uint8_t* row, std::ptrdiff_t step, std::uint32_t count) {
  std::uint16_t* sums = column_sums_.data();
  const std::size_t bytes = std::size_t{width_} * 4;
  // The index passes through up to three loops of falling width, each going on where the one
  // before stopped, so every byte of the row is added exactly once.
  std::size_t i = 0;
#ifdef TILEBATCH_AVX2
  if (has_avx2()) i = sum_strips_avx2(sums, row, step, count, bytes);
#endif
#ifdef TILEBATCH_SSE2
  // 32 bytes a strip: what AVX2 leaves, or all where there is none.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 32 <= bytes; i += 32) {
    __m128i* at = reinterpret_cast<__m128i*>(sums + i);
    __m128i s0 = _mm_loadu_si128(at);
    __m128i s1 = _mm_loadu_si128(at + 1);
    __m128i s2 = _mm_loadu_si128(at + 2);
    __m128i s3 = _mm_loadu_si128(at + 3);
    const std::uint8_t* p = row + i;
    for (std::uint32_t k = 0; k < count; ++k, p += step) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // Interleaving with zero widens the low and high eight bytes to 16 bits in their own order,
      // so each register matches its stretch of the sums.
      s0 = _mm_add_epi16(s0, _mm_unpacklo_epi8(low, zero));
      s1 = _mm_add_epi16(s1, _mm_unpackhi_epi8(low, zero));
      s2 = _mm_add_epi16(s2, _mm_unpacklo_epi8(high, zero));
      s3 = _mm_add_epi16(s3, _mm_unpackhi_epi8(high, zero));
    }
    _mm_storeu_si128(at, s0);
    _mm_storeu_si128(at + 1, s1);
    _mm_storeu_si128(at + 2, s2);
    _mm_storeu_si128(at + 3, s3);
  }
#endif
  // The bytes left over, or the whole row without SSE2. The 32-bit total fits back into 16 bits
  // because add_by_columns limits the rows between two clearings.
  for (; i < bytes; ++i) {
    std::uint32_t total = sums[i];
    const std::uint8_t* p = row + i;
    for (std::uint32_t k = 0; k < count; ++k, p += step) total += *p;
    sums[i] = static_cast<std::uint16_t>(total);
  }
}

// 4-byte rows by columns: each run of rows within one thumbnail row, and within the 257 rows
// that 16-bit sums hold, summed down in one pass.
void Thumbnail::add_by_columns(std::uint32_t first_row, std::uint32_t count, const std::uint8_t* top,
                               std::ptrdiff_t stride) {
  // Counts the rows taken from this band in the direction of travel, so it is not an index into
  // the picture.
  std::uint32_t i = 0;
  while (i < count) {
    // The rows go down the picture for bands going down, up it for bands going up.
    const std::uint32_t y = direction_ > 0 ? first_row + i : first_row + count - 1 - i;
    const auto bin = static_cast<std::uint32_t>(std::uint64_t{y} * size_.height / height_);
    // Closes the previous thumbnail row before the new one's rows reach the column sums; otherwise
    // the two would be averaged together.
    if (bin_rows_ > 0 && bin != bin_) end_bin();
    bin_ = bin;
    // The rows from y to the edge of the thumbnail row in the direction of travel, y included. If
    // the thumbnail row covers picture rows 5 to 7 and y is 6, going down gives 8 - 6 = 2 and
    // going up gives 6 + 1 - 5 = 2.
    const std::uint32_t rows_left = direction_ > 0 ? part_start(bin + 1, height_, size_.height) - y
                                                   : y + 1 - part_start(bin, height_, size_.height);
    // 257 rows of 255 make 65535, the largest 16-bit value. None of the three limits is 0 here: i
    // is below count, y lies inside its thumbnail row, and pending_ is folded as soon as it
    // reaches 257. So each turn of the loop moves on.
    const std::uint32_t run = std::min({count - i, rows_left, 257 - pending_});
    const std::ptrdiff_t step = direction_ > 0 ? stride : -stride;
    // `top` is the address of row first_row, whatever the sign of the stride, so y is located from
    // there and `step` then leads in the direction of travel.
    sum_rows(top + stride * static_cast<std::ptrdiff_t>(y - first_row), step, run);
    bin_rows_ += run;
    pending_ += run;
    // Folding at once keeps 257 - pending_ above 0 for the next run.
    if (pending_ == 257) fold();
    i += run;
    rows_done(run);
  }
}

// Moves the 16-bit column sums into the 64-bit sums of the thumbnail columns and clears them,
// making room for further rows of the same thumbnail row. bin_rows_ stays as it is, so end_bin
// sees that it differs from pending_ and averages from sums_.
void Thumbnail::fold() {
  if (pending_ == 0) return;
  const std::uint16_t* column = column_sums_.data();
  std::uint64_t* sum = sums_.data();
  for (std::uint32_t t = 0; t < size_.width; ++t, sum += 4) {
    std::uint32_t lanes[4];
    // add_lanes advances `column`, so each thumbnail column starts where the one before ended.
    add_lanes(column, column_sums_.data() + std::size_t{column_start_[t + 1]} * 4, lanes);
    for (int c = 0; c < 4; ++c) sum[c] += lanes[c];
  }
  std::fill(column_sums_.begin(), column_sums_.end(), std::uint16_t{0});
  pending_ = 0;
}

// Counts rows and, at the last one, closes the thumbnail row still open, as no further row will
// come to trigger that. The count is reliable because add accepts only bands that join without gap
// or overlap.
void Thumbnail::rows_done(std::uint32_t count) {
  rows_seen_ += count;
  if (rows_seen_ != height_) return;
  if (!copy_) end_bin();
  // When no alpha byte was other than 0, the thumbnail would be wholly transparent, so it is made
  // opaque. This has to wait for the last row, since that one may hold the first alpha that is not
  // 0.
  if (alpha_ && zero_alpha_opaque_ && !any_alpha_) {
    for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
  }
}

// Averages the open thumbnail row. It is called only with bin_rows_ above 0, which keeps the pixel
// counts in finish_bin from being 0.
void Thumbnail::end_bin() {
  // A thumbnail row whose picture rows are all still in the 16-bit sums is averaged from them.
  if (by_columns_ && pending_ == bin_rows_) {
    finish_bin<true>();
    return;
  }
  // Part of the row was folded earlier, so the rest must join it. After 3-byte rows nothing is
  // pending and fold returns at once.
  if (by_columns_) fold();
  finish_bin<false>();
}

// Turns the sums of thumbnail row bin_ into pixels, either straight from the 16-bit column sums or
// from sums_, and leaves the sums it used at 0 for the next thumbnail row.
template <bool FromColumns>
void Thumbnail::finish_bin() {
  std::uint8_t* out = pixels_.data() + std::size_t{bin_} * size_.width * 4;
  const std::uint64_t* sum = sums_.data();
  const std::uint16_t* column = column_sums_.data();
  // The averages rounded to nearest, (sum + count / 2) / count. A division each would cost a
  // small picture more than its sums: below 4096 pixels a thumbnail pixel, n / count is
  // n * ceil(2^32 / count) >> 32 exactly, as n < 256 * count (the error n * (m - 2^32 / count)
  // / 2^32 < 256 * count / 2^32 stays below 1 / count). The columns are of two widths at most,
  // so there are two multipliers.
  // The members in locals: the pixels' stores could alias them.
  const std::uint32_t columns = size_.width;
  const std::uint32_t* start = column_start_.data();
  // The rows really added, so the average is right also where thumbnail rows differ by one picture
  // row in height.
  const std::uint64_t rows = bin_rows_;
  const bool alpha = alpha_;
  std::uint64_t alpha_seen = 0;
  std::uint32_t columns_done = 0;
  // Each thumbnail column is width_ / columns picture columns wide, or one more.
  const std::uint32_t least_width = width_ / columns;
  std::uint64_t counts[2];
  std::uint64_t multipliers[2];
  for (std::uint32_t k = 0; k < 2; ++k) {
    // The pixel counts of a narrow and of a wide column. A width of 10 in 4 columns gives widths 2
    // and 3, so with 3 rows the counts are 6 and 9.
    counts[k] = (std::uint64_t{least_width} + k) * rows;
    // Rounded up; for a count of 6 it is 715827883. A 0 marks a count too large for the
    // multiplication and sends the scalar form to a division.
    multipliers[k] = counts[k] < 4096 ? ((std::uint64_t{1} << 32) + counts[k] - 1) / counts[k] : 0;
  }
#ifdef TILEBATCH_SSE2
  // From the 16-bit sums, a pixel at a time in a register, where both multipliers fit 32 bits
  // (a count of 1 has 2^32).
  if (FromColumns && counts[0] >= 2 && multipliers[1] != 0) {
    const __m128i halves[2] = {_mm_set1_epi32(static_cast<int>(counts[0] / 2)),
                               _mm_set1_epi32(static_cast<int>(counts[1] / 2))};
    const __m128i factors[2] = {_mm_set1_epi32(static_cast<int>(multipliers[0])),
                                _mm_set1_epi32(static_cast<int>(multipliers[1]))};
    // Without alpha the top byte of the pixel is forced to 255 by the OR, whatever the fourth sum
    // gave.
    const std::uint32_t opaque = alpha ? 0 : 0xff000000U;
    __m128i seen = _mm_setzero_si128();
    for (std::uint32_t t = 0; t < columns; ++t, out += 4) {
      const __m128i bgra = sum_lanes(column, column_sums_.data() + std::size_t{start[t + 1]} * 4);
      // The sums are collected rather than the averages, so a faint alpha that rounds to 0 still
      // counts as alpha.
      seen = _mm_or_si128(seen, bgra);
      // 0 for a column of the lesser width, 1 for one a picture column wider; it picks the count
      // and its multiplier.
      const std::uint32_t wider = start[t + 1] - start[t] - least_width;
      const std::uint32_t rgba = average_pixel(bgra, halves[wider], factors[wider]) | opaque;
      // The lowest byte is R, and x86 stores it first, which gives the order R, G, B, A in memory.
      // memcpy asks no alignment of `out`.
      std::memcpy(out, &rgba, 4);
    }
    // Brings the alpha lane down to lane 0, the one that can be moved out of the register.
    alpha_seen = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(seen, _MM_SHUFFLE(3, 3, 3, 3))));
    // Leaves nothing for the scalar loop below, which otherwise does all the columns.
    columns_done = columns;
  }
#endif
  for (std::uint32_t t = columns_done; t < columns; ++t, sum += 4, out += 4) {
    std::uint64_t total[4];
    if constexpr (FromColumns) {
      std::uint32_t lanes[4];
      add_lanes(column, column_sums_.data() + std::size_t{start[t + 1]} * 4, lanes);
      for (int c = 0; c < 4; ++c) total[c] = lanes[c];
    } else {
      for (int c = 0; c < 4; ++c) total[c] = sum[c];
    }
    const std::uint32_t wider = start[t + 1] - start[t] - least_width;
    const std::uint64_t count = counts[wider];
    const std::uint64_t multiplier = multipliers[wider];
    const auto average = [count, multiplier](std::uint64_t value) {
      // Half the count is added so that the division rounds to nearest. A sum of 100 over 6 pixels
      // gives n = 103, and both 103 * 715827883 >> 32 and 103 / 6 are 17.
      const std::uint64_t n = value + count / 2;
      return static_cast<std::uint8_t>(multiplier != 0 ? (n * multiplier) >> 32 : n / count);
    };
    // The sums are in the order B, G, R, A, the output in R, G, B, A.
    out[0] = average(total[2]);
    out[1] = average(total[1]);
    out[2] = average(total[0]);
    alpha_seen |= total[3];
    out[3] = alpha ? average(total[3]) : 255;
  }
  any_alpha_ = any_alpha_ || alpha_seen != 0;
  // Only the sums that were read need clearing. When averaging from the columns, nothing of this
  // row was folded into sums_; in the other case fold has already cleared the columns, or they
  // were not used.
  if constexpr (FromColumns) {
    std::fill(column_sums_.begin(), column_sums_.end(), std::uint16_t{0});
    pending_ = 0;
  } else {
    std::fill(sums_.begin(), sums_.end(), 0);
  }
  // A 0 says that no thumbnail row is open, so the next row starts one without closing another.
  bin_rows_ = 0;
}

// Takes a band of whole picture rows, `top` pointing at row first_row and `stride` leading to the
// row below it in the picture, negative where the rows lie bottom-up in memory. Bands must follow
// each other without a gap, either all downwards from row 0 or all upwards from the last row.
void Thumbnail::add(std::uint32_t first_row, std::uint32_t count, const std::uint8_t* top, std::ptrdiff_t stride,
                    unsigned bytes_per_pixel) {
  if (empty() || broken_ || count == 0) return;
  // first_row is compared first so that height_ - first_row cannot wrap below 0.
  if (first_row > height_ || count > height_ - first_row || (bytes_per_pixel != 3 && bytes_per_pixel != 4)) {
    // This is final: every later call returns at the top, so a thumbnail with misplaced rows is
    // not carried on.
    broken_ = true;
    return;
  }
  // The first band fixes the direction: starting at row 0 means down, and a picture in a single
  // band counts as that. The comma keeps both assignments under the if, and direction_ is set
  // before next_ is derived from it.
  if (direction_ == 0) direction_ = first_row == 0 ? 1 : -1, next_ = direction_ > 0 ? 0 : height_;
  // next_ is the border the next band must touch: with its first row going down, with its end
  // going up. For 10 rows going up, a first band of rows 6 to 9 must end at 10, after which next_
  // is 6.
  if (direction_ > 0 ? first_row != next_ : first_row + count != next_) {
    broken_ = true;
    return;
  }
  // The column sums are laid out for four bytes a pixel, so 3-byte rows take the loop below even
  // when by_columns_ is set.
  if (by_columns_ && bytes_per_pixel == 4) {
    add_by_columns(first_row, count, top, stride);
  } else {
    // The rows in the direction of the bands, so that each thumbnail row is summed whole in turn.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t r = direction_ > 0 ? i : count - 1 - i;
      const std::uint8_t* row = top + stride * static_cast<std::ptrdiff_t>(r);
      if (bytes_per_pixel == 4) {
        add_row<4>(first_row + r, row);
      } else {
        add_row<3>(first_row + r, row);
      }
    }
  }
  next_ = direction_ > 0 ? first_row + count : first_row;
}

// Repeats the picture's path below "thumbs": "out/../a.bmp" becomes thumbs, out, %2E%2E,
// a.bmp.png. The parts are names on the disk; picture_html encodes them again for the page.
std::vector<std::string> thumbnail_parts(const std::string& picture) {
  std::vector<std::string> parts{"thumbs"};
  std::string part;
  std::size_t i = 0;
#ifdef _WIN32
  // A drive ("C:") is the root's.
  if (picture.size() >= 2 && picture[1] == ':') i = 2;
#endif
  const auto take = [&] {
    if (part == "..") {
      // Written out as a plain folder name, a \"..\" cannot lead the thumbnail's path out of the
      // thumbs folder.
      parts.push_back("%2E%2E");
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (; i < picture.size(); ++i) {
    if (is_separator(picture[i])) {
      take();
    } else {
      part += picture[i];
    }
  }
  // The last part has no separator after it, so it is taken here.
  take();
  // For a name without any part of its own, such as ".", so that the extension below is not added
  // to "thumbs" itself.
  if (parts.size() == 1) parts.push_back("%2E");
  // The extension is added, not exchanged, so a.bmp and a.png in one folder have thumbnails of
  // different names.
  parts.back() += ".png";
  return parts;
}

namespace {

std::string joined_parts(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
  return text;
}

std::string thumbnail_file(const std::string& dir, const std::string& picture) {
  return join_path(dir, joined_parts(thumbnail_parts(picture)));
}

// The system's text for an error code.
std::string error_text(const std::error_code& error) { return tilekit::platform::error_text(error.value()); }

// A picture's header: its size, and its pixels' layout in the file.
struct PictureHead {
  bool known = false;
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // BMP: the first row's offset, the rows' order and size, the bytes of a pixel.
  std::uint64_t pixels_at = 0;
  bool bottom_up = true;
  // Stays 0 for a PNG and for a BMP whose pixel layout is not handled; thumbnail_of_file refuses
  // such a BMP by it.
  std::uint32_t bytes_per_pixel = 0;
  std::uint64_t stride = 0;
};

// Put together byte by byte, so neither the alignment of the buffer nor the byte order of the
// machine matters. BMP stores its numbers with the lowest byte first.
std::uint32_t u32_at(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// PNG stores its numbers with the highest byte first.
std::uint32_t be32_at(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Reads the header of a BMP or PNG picture; not known when the file is neither or cannot be read.
PictureHead read_head(const std::string& picture) {
  PictureHead head;
  // 34 bytes reach to the end of the BMP compression field, which starts at offset 30.
  std::array<std::uint8_t, 34> bytes{};
  const std::filesystem::path path = native_path(picture);
  // 24 bytes cover the signature, the length and name of the first chunk, and the width and height
  // in it. Asking for no more lets a PNG be recognised before the longer BMP header is tried.
  if (read_file_at(path, 0, bytes.data(), 24) && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0 &&
      std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
    head.known = true;
    head.png = true;
    head.width = be32_at(bytes.data() + 16);
    head.height = be32_at(bytes.data() + 20);
    return head;
  }
  if (!read_file_at(path, 0, bytes.data(), bytes.size()) || bytes[0] != 'B' || bytes[1] != 'M') return head;
  // Both are signed in a BMP: a negative height says that the rows run from the top down.
  const auto width = static_cast<std::int32_t>(u32_at(bytes.data() + 18));
  const auto height = static_cast<std::int32_t>(u32_at(bytes.data() + 22));
  const unsigned bits = std::uint32_t{bytes[28]} | std::uint32_t{bytes[29]} << 8;
  const std::uint32_t compression = u32_at(bytes.data() + 30);
  // INT32_MIN has no positive counterpart in 32 bits, so the negation below would overflow.
  if (width < 0 || height == INT32_MIN) return head;
  head.known = true;
  head.width = static_cast<std::uint32_t>(width);
  head.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  head.bottom_up = height >= 0;
  head.pixels_at = u32_at(bytes.data() + 10);
  // Pixels a thumbnail can be made of: 24 or 32 bits, uncompressed (or 32-bit bit fields, B G R A).
  if ((bits == 24 && compression == 0) || (bits == 32 && (compression == 0 || compression == 3))) {
    head.bytes_per_pixel = bits / 8;
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and are
    // stored in 16.
    head.stride = (std::uint64_t{head.width} * head.bytes_per_pixel + 3) / 4 * 4;
  }
  // A BMP with another pixel layout is still known, so the page can show its size although no
  // thumbnail can be made from it.
  return head;
}

// The thumbnail of a picture on the disk; an empty text, or why it cannot be made.
std::string thumbnail_of_file(const std::string& picture, std::vector<std::uint8_t>& png, bool& no_pixels) {
  const PictureHead head = read_head(picture);
  if (!head.known) return "it is no BMP or PNG picture that can be read";
  // A picture without pixels is no failure: the text stays empty and `png` is left alone, so the
  // caller has to look at no_pixels before it writes anything.
  no_pixels = head.width == 0 || head.height == 0;
  if (no_pixels) return {};
  if (head.png) {
#ifdef TILEBATCH_PNG
    // Made inside the first callback, because the size is handed over there, before the rows.
    std::unique_ptr<Thumbnail> thumbnail;
    const std::string why = read_png_rows(
        picture, [&](std::uint32_t width, std::uint32_t height) { thumbnail = std::make_unique<Thumbnail>(width, height, true); },
        [&](std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) {
          thumbnail->add(first, count, rows, static_cast<std::ptrdiff_t>(std::size_t{head.width} * 4), 4);
        });
    if (!why.empty()) return why;
    if (!thumbnail->complete()) return "its rows do not read back";
    png = png_file_of(*thumbnail);
    return {};
#else
    return "this build reads no PNG";
#endif
  }
  if (head.bytes_per_pixel == 0) return "its pixels are neither 24 nor 32 bits uncompressed";
  // The last argument makes a 32-bit BMP opaque when the fourth byte of every pixel is 0, as it is
  // in files that leave that byte unused.
  Thumbnail thumbnail(head.width, head.height, head.bytes_per_pixel == 4, true);
  // Bands of up to 1 MiB, in the file's own order.
  const std::uint64_t band_rows = std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / head.stride, 1, head.height);
  // At least one row is held, so a row longer than 1 MiB is a band of its own. The last band may
  // fill only part of the buffer.
  std::vector<std::uint8_t> band(static_cast<std::size_t>(band_rows * head.stride));
  const std::filesystem::path path = native_path(picture);
  for (std::uint64_t done = 0; done < head.height;) {
    const auto rows = static_cast<std::uint32_t>(std::min(band_rows, head.height - done));
    const std::size_t bytes = static_cast<std::size_t>(rows * head.stride);
    if (!read_file_at(path, head.pixels_at + done * head.stride, band.data(), bytes)) return "it ends before its pixels do";
    const auto stride = static_cast<std::ptrdiff_t>(head.stride);
    if (head.bottom_up) {
      // File rows done .. done + rows - 1 are picture rows height - done - rows .. height - done - 1.
      const auto first = static_cast<std::uint32_t>(head.height - done - rows);
      // The last file row of the band is its topmost picture row, so `top` points there and the
      // stride is negative. With height 10, done 0 and rows 4, file row 3 is picture row 6, which
      // is `first`; the bands then go up the picture.
      thumbnail.add(first, rows, band.data() + (rows - 1) * head.stride, -stride, head.bytes_per_pixel);
    } else {
      thumbnail.add(static_cast<std::uint32_t>(done), rows, band.data(), stride, head.bytes_per_pixel);
    }
    done += rows;
  }
  if (!thumbnail.complete()) return "its rows do not read back";
  png = png_file_of(thumbnail);
  return {};
}

// Writes a file whole through a temporary one (tilekit::OutputFile), making its folders first;
// an empty text, or the failure's message without its newline. A thumbnail is `likely_new`: its
// name is not looked up before it is written (OutputFile::create_new).
std::string write_whole(const std::string& path, const std::vector<std::uint8_t>& bytes, bool likely_new = false) {
  // Turns the exceptions of OutputFile into a text, so that one file that cannot be written does
  // not end the whole run and the callers can collect the messages.
  try {
    tilekit::OutputFile file(path);
    if (likely_new) {
      file.create_new();
    } else {
      file.create();
    }
    file.write(bytes.data(), bytes.size());
    file.commit();
  } catch (const tilekit::Failure& failure) {
    std::string message = failure.what();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  return {};
}

}  // namespace

// Takes mutex_ itself, so it must not be called while the caller holds it: a std::mutex cannot be
// locked twice by one thread.
void Gallery::fail_with(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(line);
}

std::vector<std::string> Gallery::failures() const {
  // The list is copied under the lock, so the caller can walk through it while other threads add
  // to theirs.
  const std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

// Records a picture's size and writes its thumbnail. mutex_ is taken for short moments around the
// shared maps and lists, not while compressing or writing, so threads saving different pictures do
// not wait for each other's disk work.
void Gallery::save(const std::string& picture, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                   const Thumbnail* thumbnail) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Entered before the thumbnail is tried and with its flag off, so that the page can show the
    // picture's size even if one of the steps below fails.
    facts_[picture] = PictureFacts{width, height, bytes, false};
  }
  if (thumbnail == nullptr || thumbnail->empty() || !thumbnail->complete()) return;
  const std::string path = thumbnail_file(dir_, picture);
  const std::string folder = directory_of(path);
  bool known = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // folders_ remembers the folders already made and spares a visit to the disk for each picture.
    // Two threads may both find a folder absent; the second create_directories then meets an
    // existing folder, which is no error.
    known = folders_.count(folder) != 0;
  }
  if (!known) {
    std::error_code error;
    files::create_directories(native_path(folder), error);
    if (error) {
      fail_with(format_string("tilebatch: Could not make the folder %s (%s)", folder.c_str(), error_text(error).c_str()));
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    folders_.insert(folder);
  }
  const std::vector<std::uint8_t> png = png_file_of(*thumbnail);
  if (png.empty()) {
    fail_with(format_string("tilebatch: %s: the thumbnail of %s could not be compressed", path.c_str(), picture.c_str()));
    return;
  }
  const std::string failure = write_whole(path, png, true);
  if (!failure.empty()) {
    fail_with("tilebatch: " + failure);
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Set only once the file is written, because picture_html puts in an image wherever this flag is
  // on.
  facts_[picture].thumbnail = true;
}

std::optional<PictureFacts> Gallery::facts(const std::string& picture) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = facts_.find(picture);
  // No entry means that this gallery did not save the picture; picture_html then looks at the
  // files instead.
  if (found == facts_.end()) return std::nullopt;
  return found->second;
}

void Gallery::keep_or_make(const std::string& picture) {
  const std::string path = thumbnail_file(dir_, picture);
  std::error_code error;
  // A thumbnail that is already there is kept without opening the picture.
  if (files::is_regular_file(native_path(path), error)) return;
  std::vector<std::uint8_t> png;
  bool no_pixels = false;
  const std::string why = thumbnail_of_file(picture, png, no_pixels);
  if (!why.empty()) {
    fail_with(format_string("tilebatch: %s: no thumbnail: %s", picture.c_str(), why.c_str()));
    return;
  }
  // There is nothing to draw and nothing to report; the page says "no pixels" for such a picture.
  if (no_pixels) return;
  const std::string folder = directory_of(path);
  files::create_directories(native_path(folder), error);
  if (error) {
    fail_with(format_string("tilebatch: Could not make the folder %s (%s)", folder.c_str(), error_text(error).c_str()));
    return;
  }
  const std::string failure = write_whole(path, png, true);
  if (!failure.empty()) fail_with("tilebatch: " + failure);
}

// ---- The pages.

std::string html_escaped(std::string_view text) {
  // Copies the text one UTF-8 sequence at a time. A byte that starts no valid sequence becomes
  // U+FFFD and only that byte is skipped, so the text after it is still read.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    const char c = text[i];
    // Tab and newline pass, other control characters are replaced. The test for 0xC2 followed by a
    // byte below 0xA0 catches U+0080 to U+009F, the control characters that take two bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      // Quotes are replaced too, so the result can stand inside an attribute as well as between
      // tags.
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F ||
               (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      // Control characters are no text of HTML.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Encodes one part of a path, so a "/" in it would be encoded as well; the callers put the
// separators between the parts. "a b#.png" becomes "a%20b%23.png". A "%" is encoded too: the
// folder named %2E%2E turns into %252E%252E, which a browser reads back as that very name and not
// as "..".
std::string url_part(std::string_view part) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '+' || c == ',' || c == '=' || c == '@') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

namespace {

// A path's parts made absolute against `current_folder` and resolved lexically ("." dropped,
// ".." taking off the part before it); the root's drive, on Windows, first.
std::vector<std::string> absolute_parts(const std::string& path, const std::string& current_folder) {
  std::vector<std::string> parts;
  const auto add = [&parts](const std::string& text, bool root_allowed) {
    std::size_t i = 0;
    if (root_allowed && text.size() >= 2 && text[1] == ':') {
      // A drive at the start begins a new root, so whatever was collected before it is dropped.
      parts.assign(1, text.substr(0, 2));
      i = 2;
    }
    std::string part;
    const auto take = [&] {
      if (part == "..") {
        if (parts.size() > 1 || (parts.size() == 1 && parts[0].size() != 2)) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    };
    // Runs one step past the end so that the last part is taken like the others.
    for (; i <= text.size(); ++i) {
      if (i == text.size() || is_separator(text[i])) {
        take();
      } else {
        part += text[i];
      }
    }
  };
  bool absolute = !path.empty() && is_separator(path[0]);
#ifdef _WIN32
  absolute = absolute || (path.size() >= 3 && path[1] == ':' && is_separator(path[2]));
#endif
  // The current folder goes in first, so that a ".." at the start of the path can take parts off
  // it: "/home/u" and "../p/a.bmp" give home, p, a.bmp.
  if (!absolute) add(current_folder, true);
  add(path, true);
  return parts;
}

}  // namespace

// Gives the link from a page in `dir` to the picture. From /w/g to "/w/out/a b.bmp" one part is
// shared, so one "../" leaves g and the link is "../out/a%20b.bmp".
std::string picture_url(const std::string& dir, const std::string& picture, const std::string& current_folder) {
  const std::vector<std::string> from = absolute_parts(dir, current_folder);
  const std::vector<std::string> to = absolute_parts(picture, current_folder);
#ifdef _WIN32
  const bool same_root = !from.empty() && !to.empty() && from[0] == to[0];
  // No relative path leads from one drive to another, so a full file URL is given. The drive is
  // left unencoded because url_part would encode its colon.
  if (!same_root) {
    std::string url = "file:///";
    for (std::size_t i = 0; i < to.size(); ++i) {
      if (i != 0) url += '/';
      url += i == 0 ? to[i] : url_part(to[i]);
    }
    return url;
  }
#endif
  std::size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string url;
  // One step up for each folder of `dir` that the picture's path does not share. The loop above
  // leaves at least the picture's own name, so the link does not come out empty.
  for (std::size_t i = common; i < from.size(); ++i) url += "../";
  for (std::size_t i = common; i < to.size(); ++i) {
    if (i != common) url += '/';
    url += url_part(to[i]);
  }
  return url;
}

namespace {

// These values go into data-status and must agree with the options in write_pages and the selector
// in page_style. An interrupted map counts as failed there, so the filter finds it and its status
// is drawn in red.
const char* status_value(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "converted";
    case Outcome::up_to_date: return "up-to-date";
    case Outcome::passed_over: return "passed-over";
    case Outcome::failed:
    case Outcome::interrupted: return "failed";
  }
  return "failed";
}

const char* status_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::converted: return "converted";
    case Outcome::up_to_date: return "up to date";
    case Outcome::passed_over: return "passed over";
    case Outcome::failed: return "failed";
    case Outcome::interrupted: return "failed";
  }
  return "failed";
}

// The layer numbers of a picture's name: the "+NNN" parts before its extension.
std::string layers_of(const std::string& picture) {
  // Works from the end of the name: "town+001+012.png" loses its extension, then gives 12, then 1,
  // and stops at "town"; the result is "1, 12".
  std::string name = file_name_of(picture);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  std::vector<std::string> layers;
  for (;;) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // Stops when the name ends in no digit, consists of digits alone, or has something other than
    // a "+" before them.
    if (digits == name.size() || digits == 0 || name[digits - 1] != '+') break;
    std::string number = name.substr(digits);
    // Removes leading zeros but leaves the last digit, so "000" becomes "0".
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    // The numbers are found from last to first, so each goes in front.
    layers.insert(layers.begin(), number);
    name.resize(digits - 1);
  }
  std::string text;
  for (const std::string& layer : layers) text += (text.empty() ? "" : ", ") + layer;
  return text;
}

constexpr char page_style[] =
    "body{font-family:sans-serif;margin:0 1em;background:#fafafa;color:#222}"
    "header{position:sticky;top:0;background:#fafafa;padding:.5em 0;border-bottom:1px solid #ccc}"
    "h1{font-size:1.3em;margin:.2em 0}nav.pages a{margin-right:.5em}"
    "section.map{border-bottom:1px solid #ddd;padding:.5em 0}h2.path{font-size:1em;margin:.2em 0;word-break:break-all}"
    "p.status,p.message{margin:.2em 0}section[data-status=failed] p.status{color:#b00}"
    "div.pictures{display:flex;flex-wrap:wrap;gap:.5em}figure.picture{margin:0;padding:.3em;background:#fff;"
    "border:1px solid #ddd;background-image:linear-gradient(45deg,#eee 25%,transparent 25%,transparent 75%,#eee 75%),"
    "linear-gradient(45deg,#eee 25%,transparent 25%,transparent 75%,#eee 75%);background-size:16px 16px;"
    "background-position:0 0,8px 8px}figcaption{font-size:.8em;background:#fff}img{display:block}"
    "[hidden]{display:none!important}";

// Hides the sections whose name lacks the typed text, without regard to case, or whose status is
// not the chosen one; an empty choice passes every status. It sees the sections of its own page
// alone, and the call at the end applies whatever the fields hold when the page opens.
constexpr char page_script[] =
    "(function(){var f=document.getElementById('filter'),s=document.getElementById('status'),"
    "n=document.getElementById('shown'),m=document.querySelectorAll('section.map');"
    "function show(){var t=f.value.toLowerCase(),v=s.value,c=0;"
    "for(var i=0;i<m.length;i++){var e=m[i],k=e.getAttribute('data-name').toLowerCase().indexOf(t)>=0&&"
    "(v===''||e.getAttribute('data-status')===v);e.hidden=!k;if(k)c++;}"
    "n.textContent=c+' of '+m.length+' maps shown';}"
    "f.addEventListener('input',show);f.addEventListener('change',show);"
    "s.addEventListener('input',show);s.addEventListener('change',show);show();})();";

std::string page_name(std::size_t page) { return page == 1 ? "index.html" : format_string("index-%zu.html", page); }

std::string picture_html(const std::string& dir, const std::string& picture, const std::string& current_folder,
                         const Gallery* known) {
  const std::vector<std::string> parts = thumbnail_parts(picture);
  PictureHead head;
  std::uint64_t bytes = 0;
  // Stays clear when the facts come from `known`, and is set only when the file's size cannot be
  // read; the caption leaves the size out in that case.
  std::error_code error;
  bool thumbnail_there = false;
  // A picture saved in this run needs no visit to the disk. Without a gallery, or for a picture it
  // does not know, the header, the file size and the thumbnail's presence are looked up.
  if (const std::optional<PictureFacts> facts = known != nullptr ? known->facts(picture) : std::nullopt) {
    head.known = true;
    head.width = facts->width;
    head.height = facts->height;
    bytes = facts->bytes;
    thumbnail_there = facts->thumbnail;
  } else {
    head = read_head(picture);
    const auto size = std::filesystem::file_size(native_path(picture), error);
    if (!error) bytes = size;
    // A second error code, so that looking for the thumbnail does not overwrite the result for the
    // file size.
    std::error_code missing;
    thumbnail_there = files::is_regular_file(native_path(join_path(dir, joined_parts(parts))), missing);
  }
  const std::string layers = layers_of(picture);
  std::string caption = "layers " + (layers.empty() ? std::string("?") : layers);
  if (head.known) caption += format_string(" \xC2\xB7 %u \xC3\x97 %u", head.width, head.height);
  if (!error) caption += " \xC2\xB7 " + tilekit::counted(bytes, "byte", "bytes");
  std::string html = "<figure class=\"picture\">";
  // Worked out by the same function that sized the thumbnail, so the page knows the image's width
  // and height without opening it.
  const ThumbnailSize thumb = head.known ? thumbnail_size(head.width, head.height) : ThumbnailSize{};
  const std::string href = html_escaped(picture_url(dir, picture, current_folder));
  if (!head.known) {
    html += "<p class=\"no-thumbnail\"><a href=\"" + href + "\">not found</a></p>";
  } else if (thumb.width == 0) {
    html += "<p class=\"no-thumbnail\">no pixels</p>";
  } else if (!thumbnail_there) {
    html += "<p class=\"no-thumbnail\"><a href=\"" + href + "\">no thumbnail</a></p>";
  } else {
    std::string src;
    for (const std::string& part : parts) {
      if (!src.empty()) src += '/';
      // Encoded part by part, because encoding the joined path would turn its separators into %2F.
      src += url_part(part);
    }
    html += "<a href=\"" + href + "\"><img src=\"" + html_escaped(src) + "\" loading=\"lazy\" width=\"" +
            std::to_string(thumb.width) + "\" height=\"" + std::to_string(thumb.height) + "\" alt=\"" +
            html_escaped(file_name_of(picture)) + ", layers " + html_escaped(layers) + "\"></a>";
  }
  html += "<figcaption>" + html_escaped(caption) + "</figcaption></figure>";
  return html;
}

std::string map_html(const std::string& dir, const MapResult& map, const std::string& current_folder,
                     const Gallery* known) {
  const std::string name = html_escaped(map.map);
  std::string html = "<section class=\"map\" data-status=\"" + std::string(status_value(map.outcome)) +
                     "\" data-name=\"" + name + "\">\n<h2 class=\"path\">" + name + "</h2>\n<p class=\"status\">" +
                     status_text(map.outcome) + "</p>\n";
  // An interrupted map shows this fixed word, whatever its message holds.
  const std::string message = map.outcome == Outcome::interrupted ? std::string("interrupted") : map.message;
  if (!message.empty()) html += "<p class=\"message\">" + html_escaped(message) + "</p>\n";
  if (!map.notes.empty()) {
    html += "<ul class=\"notes\">";
    for (const std::string& note : map.notes) html += "<li>" + html_escaped(note) + "</li>";
    html += "</ul>\n";
  }
  // A map found up to date wrote nothing in its run; its pictures are listed in `kept`.
  // run_gallery chooses in the same way and must go on doing so, or pages and thumbnails would
  // cover different pictures.
  const std::vector<std::string>& pictures = map.outcome == Outcome::up_to_date ? map.kept : map.pictures;
  html += "<div class=\"pictures\">\n";
  for (const std::string& picture : pictures) html += picture_html(dir, picture, current_folder, known) + "\n";
  html += "</div>\n";
  return html + "</section>\n";
}

std::string nav_html(std::size_t page, std::size_t pages) {
  std::string html = "<nav class=\"pages\">";
  if (page > 1) html += "<a href=\"" + page_name(page - 1) + "\" rel=\"prev\">Previous</a> ";
  for (std::size_t p = 1; p <= pages; ++p) {
    html += "<a href=\"" + page_name(p) + "\"" + (p == page ? " aria-current=\"page\"" : "") + ">" + std::to_string(p) +
            "</a> ";
  }
  if (page < pages) html += "<a href=\"" + page_name(page + 1) + "\" rel=\"next\">Next</a>";
  return html + "</nav>\n";
}

}  // namespace

std::string write_pages(const std::string& dir, std::vector<MapResult> maps, const Gallery* known, unsigned threads) {
  // Stable, so that several results for the same map keep the order in which they were handed
  // over.
  std::stable_sort(maps.begin(), maps.end(), [](const MapResult& a, const MapResult& b) { return a.map < b.map; });
  std::error_code error;
  const std::string current_folder = utf8_path(std::filesystem::current_path(error));
  files::create_directories(native_path(dir), error);
  if (error) return format_string("tilebatch: Could not make the folder %s (%s)", dir.c_str(), error_text(error).c_str());
  // Rounds up, and gives one page even without maps, so that index.html is written. At 500 maps a
  // page, 1001 maps give (1001 + 499) / 500 = 3 pages.
  const std::size_t pages = std::max<std::size_t>(1, (maps.size() + maps_a_page - 1) / maps_a_page);
  // Each page on a thread of its own where there are several: a page of 500 maps takes a few
  // milliseconds, and they are written after the last map.
  std::vector<std::string> failures(pages);
  // Each page writes only its own element of `failures`, so no lock is needed for it. The maps are
  // only read, and Gallery::facts takes its own lock.
  in_parallel(pages, threads, 1, [&](std::size_t begin, std::size_t end) {
    // The ranges handed out count from 0, pages from 1.
    for (std::size_t page = begin + 1; page <= end; ++page) {
      const std::size_t first = (page - 1) * maps_a_page;
      const std::size_t last = std::min(maps.size(), first + maps_a_page);
      const std::string range = maps.empty() ? std::string("no maps")
                                             : format_string("maps %zu to %zu of %zu", first + 1, last, maps.size());
      std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>tilebatch gallery, " +
                         range + "</title>\n<style>" + page_style + "</style></head><body>\n<header><h1>" + range +
                         format_string(" (page %zu of %zu)", page, pages) + "</h1>\n" +
                         "<label for=\"filter\">Name</label> <input id=\"filter\" type=\"search\">\n"
                         "<label for=\"status\">Status</label> <select id=\"status\"><option value=\"\">all</option>"
                         "<option value=\"converted\">converted</option><option value=\"up-to-date\">up to date</option>"
                         "<option value=\"failed\">failed</option><option value=\"passed-over\">passed over</option>"
                         "</select>\n" +
                         format_string("<p id=\"shown\">%zu of %zu maps shown</p>\n", last - first, last - first) +
                         "</header>\n" + nav_html(page, pages) + "<main>\n";
      for (std::size_t i = first; i < last; ++i) html += map_html(dir, maps[i], current_folder, known);
      html += "</main>\n<script>" + std::string(page_script) + "</script>\n</body></html>\n";
      const std::string failure =
          write_whole(join_path(dir, page_name(page)), std::vector<std::uint8_t>(html.begin(), html.end()));
      if (!failure.empty()) failures[page - 1] = "tilebatch: " + failure;
    }
  });
  // All the pages have been tried by now; of several failures the first in page order is returned.
  for (const std::string& failure : failures) {
    if (!failure.empty()) return failure;
  }
  return {};
}

int run_gallery(const std::string& dir, const std::vector<std::string>& reports) {
  std::vector<MapResult> maps;
  std::string error;
  if (!read_counted_maps(reports, maps, error)) {
    tilekit::print_message(error);
    return usage_status;
  }
  Gallery gallery(dir);
  for (const MapResult& map : maps) {
    for (const std::string& picture : map.outcome == Outcome::up_to_date ? map.kept : map.pictures) {
      gallery.keep_or_make(picture);
    }
  }
  // A thumbnail that failed makes the status 1, but the pages are still written and show "no
  // thumbnail" in its place.
  int status = 0;
  for (const std::string& failure : gallery.failures()) {
    tilekit::print_message(failure);
    status = 1;
  }
  // No gallery is passed, because keep_or_make records no facts; the pages take sizes and
  // thumbnails from the disk, so this has to follow the loop that makes them.
  const std::string failure = write_pages(dir, std::move(maps), nullptr, tilekit::platform::usable_processors());
  if (!failure.empty()) {
    tilekit::print_message(failure);
    return 1;
  }
  return status;
}

}  // namespace tilebatch
