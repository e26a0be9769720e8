// A picture writer that keeps each picture's canvas rows in memory, so that the pipeline fuzz
// targets run the layer loop with no file made.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tilekit/files/picture_writer.h"

namespace fuzz {

// Asks for the bands from the bottom of the picture up, as the BMP file writer does, and keeps
// the rows top-down. Takes each picture's turn as a file writer would (reserve, then commit once
// every row is in), so that pictures written side by side are kept in the order they take their
// names. Refuses nothing: a band smaller than a row fails the target's check instead. One writer
// serves every input of a target: clear() forgets the pictures but keeps their memory, which
// spares the allocator and the kernel a fresh picture each time.
class MemoryPictureWriter final : public tilekit::PictureWriter {
 public:
  struct Picture {
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rows;  // top-down, width x 4 bytes each
  };

  // Up to `pictures_at_once` pictures of a run are written at once, each on a thread of the layer
  // loop's.
  void set_pictures_at_once(unsigned pictures_at_once) { pictures_at_once_ = pictures_at_once; }

  // Returns the bytes of the rows kept.
  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> band,
                      const tilekit::BandFill& fill, tilekit::PictureTurn& turn) override;
  unsigned pictures_at_once() const override { return pictures_at_once_; }

  // The pictures committed, in the order they took their names.
  std::span<const Picture> pictures() const { return {pictures_.data(), count_}; }

  void clear() { count_ = 0; }

 private:
  unsigned pictures_at_once_ = 1;
  std::mutex mutex_;
  std::vector<Picture> pictures_;  // the first count_ are this run's, the others spare
  std::size_t count_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_rows_;  // rows of pictures in the making
};

}  // namespace fuzz
