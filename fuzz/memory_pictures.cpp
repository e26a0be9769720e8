// The in-memory picture writer of the pipeline fuzz targets (see memory_pictures.h).
#include "memory_pictures.h"

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"

namespace fuzz {

std::uint64_t MemoryPictureWriter::write(const std::string& path, std::uint32_t width, std::uint32_t height,
                                         std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                                         tilekit::PictureTurn& turn) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  require(band.size() >= row_bytes, "the layer loop hands a band of at least one row: " + path);
  Picture picture{path, width, height, {}};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_rows_.empty()) {
      picture.rows = std::move(spare_rows_.back());
      spare_rows_.pop_back();
    }
  }
  // Every row is filled below, so rows kept from an earlier picture need no clearing.
  picture.rows.resize(row_bytes * height);
  turn.reserve(picture.rows.size());
  if (row_bytes != 0) {
    const auto band_rows = static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / row_bytes, height));
    for (std::uint32_t end = height; end > 0;) {
      const std::uint32_t rows = std::min(band_rows, end);
      end -= rows;
      fill(end, rows);
      std::memcpy(picture.rows.data() + std::size_t{end} * row_bytes, band.data(), std::size_t{rows} * row_bytes);
    }
  }
  turn.commit();
  const std::uint64_t bytes = picture.rows.size();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == pictures_.size()) pictures_.emplace_back();
  // The rows of the picture this one replaces are spare again.
  std::swap(pictures_[count_].rows, picture.rows);
  spare_rows_.push_back(std::move(picture.rows));
  pictures_[count_].path = path;
  pictures_[count_].width = width;
  pictures_[count_].height = height;
  ++count_;
  return bytes;
}

}  // namespace fuzz
