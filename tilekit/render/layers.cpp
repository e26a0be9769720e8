// The layer loop shared by both programs.
#include "tilekit/render/layers.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace tilekit {

MergeSet build_merge_set(const std::vector<std::string>& texts) {
  MergeSet merge_set;
  for (const std::string& text : texts) merge_set.insert(static_cast<std::uint32_t>(parse_number(text.c_str())));
  return merge_set;
}

std::vector<std::vector<std::uint32_t>> picture_groups(std::uint32_t layer_count, const MergeSet& merge_set) {
  std::vector<std::vector<std::uint32_t>> groups;
  if (merge_set.empty()) {
    groups.reserve(layer_count);
    for (std::uint32_t i = 0; i < layer_count; ++i) groups.push_back({i});
    return groups;
  }
  // The listed layers in ascending order make one picture. It is written when every listed index
  // names a layer, or when the last layer is listed; otherwise nothing is, and painting it would
  // show nowhere.
  std::vector<std::uint32_t> picture(merge_set.begin(), merge_set.lower_bound(layer_count));
  if (!picture.empty() && (picture.size() == merge_set.size() || picture.back() == layer_count - 1)) {
    groups.push_back(std::move(picture));
  }
  return groups;
}

std::string picture_name(const std::string& base_name, const std::vector<std::uint32_t>& layers,
                         const char* extension) {
  std::string name = base_name;
  for (const std::uint32_t i : layers) name += format_string("+%03d", static_cast<int>(i));
  return name + extension;
}

std::vector<std::string> picture_names(std::uint32_t layer_count, const MergeSet& merge_set,
                                       const std::string& base_name, const char* extension) {
  std::vector<std::string> names;
  for (const std::vector<std::uint32_t>& picture : picture_groups(layer_count, merge_set)) {
    names.push_back(picture_name(base_name, picture, extension));
  }
  return names;
}

void require_merge_layers(const std::string& map_path, std::uint32_t layer_count, const MergeSet& merge_set) {
  const auto unnamed = merge_set.lower_bound(layer_count);
  if (unnamed != merge_set.end()) fail("%s: Merge index %u names no layer\n", map_path.c_str(), *unnamed);
}

namespace {

// Ends the run with the refusal of a map whose layers do not fit a canvas.
[[noreturn]] void map_too_large(const std::string& map_path, const std::string& reason) {
  fail("%s: Map too large (%s)\n", map_path.c_str(), reason.c_str());
}

}  // namespace

void require_canvas(const std::string& map_path, const std::vector<TileLayer>& layers, std::uint32_t cell_pixels,
                    std::uint32_t& width_cells, std::uint32_t& height_cells) {
  std::uint32_t across = 0;
  std::uint32_t down = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const TileLayer& layer = layers[k];
    if (!has_cells(layer)) continue;
    const std::uint32_t right = std::uint32_t{layer.x} + layer.width;
    const std::uint32_t bottom = std::uint32_t{layer.y} + layer.height;
    if (right > max_canvas_cells || bottom > max_canvas_cells) {
      map_too_large(map_path, format_string("layer %zu reaches cell %u, past the limit of %u", k,
                                            std::max(right, bottom), max_canvas_cells));
    }
    across = std::max(across, right);
    down = std::max(down, bottom);
  }
  const std::uint64_t width = std::uint64_t{across} * cell_pixels;
  const std::uint64_t height = std::uint64_t{down} * cell_pixels;
  if (width * 4 * height > UINT32_MAX) {
    map_too_large(map_path, format_string("a canvas of %llu x %llu pixels needs 4 GiB or more",
                                          static_cast<unsigned long long>(width), static_cast<unsigned long long>(height)));
  }
  width_cells = across;
  height_cells = down;
}

void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint) {
  // Decided once: the set may empty while the loop runs, and later layers stay unselected.
  const bool selecting = !merge_set.empty();
  std::string name = base_name;
  for (std::uint32_t i = 0; i < layer_count; ++i) {
    if (selecting && merge_set.count(i) == 0) continue;
    paint(i);
    name += format_string("+%03d", static_cast<int>(i));
    merge_set.erase(i);
    if (merge_set.empty() || i == layer_count - 1) {
      write_bmp(name + ".bmp", canvas, canvas_byte_size, width, height, 4, bmp_reverse_rows);
      name = base_name;
      if (canvas_byte_size != 0) std::memset(canvas, 0, canvas_byte_size);
    }
  }
}

namespace {

// A rectangle of canvas pixels: columns left .. right - 1, rows top .. bottom - 1.
struct Area {
  std::size_t left = 0;
  std::size_t top = 0;
  std::size_t right = 0;
  std::size_t bottom = 0;

  bool empty() const { return left >= right || top >= bottom; }
};

// The pixels under the cells of the listed layers, cut to the canvas.
Area painted_area(const std::vector<std::uint32_t>& picture, std::span<const TileLayer> layers,
                  std::uint32_t cell_pixels, std::uint32_t width, std::uint32_t height) {
  Area area{width, height, 0, 0};
  for (const std::uint32_t i : picture) {
    // A layer without a record could paint anywhere.
    if (i >= layers.size()) return {0, 0, width, height};
    const TileLayer& layer = layers[i];
    if (!has_cells(layer)) continue;
    area.left = std::min<std::size_t>(area.left, std::size_t{layer.x} * cell_pixels);
    area.top = std::min<std::size_t>(area.top, std::size_t{layer.y} * cell_pixels);
    area.right = std::max<std::size_t>(area.right, (std::size_t{layer.x} + layer.width) * cell_pixels);
    area.bottom = std::max<std::size_t>(area.bottom, (std::size_t{layer.y} + layer.height) * cell_pixels);
  }
  area.right = std::min<std::size_t>(area.right, width);
  area.bottom = std::min<std::size_t>(area.bottom, height);
  return area;
}

// For a picture of several layers: per canvas cell, the position among them (from 1) of the last
// with a tile there. Empty for a single layer, when the positions do not fit 16 bits, or when a
// layer lies outside the canvas, which leaves every tile to be painted.
std::vector<std::uint16_t> cover_of(const std::vector<std::uint32_t>& picture, std::span<const TileLayer> layers,
                                    std::size_t across, std::size_t down) {
  if (picture.size() < 2 || picture.size() > UINT16_MAX) return {};
  std::vector<std::uint16_t> cover(across * down, 0);
  std::uint16_t position = 0;
  for (const std::uint32_t i : picture) {
    ++position;
    if (i >= layers.size()) return {};
    const TileLayer& layer = layers[i];
    if (!has_cells(layer)) continue;
    if (std::size_t{layer.x} + layer.width > across || std::size_t{layer.y} + layer.height > down) return {};
    const std::uint8_t* cell = layer.cells;
    for (std::size_t r = 0; r < layer.height; ++r) {
      std::uint16_t* row = cover.data() + (layer.y + r) * across + layer.x;
      for (std::size_t c = 0; c < layer.width; ++c, cell += 2) {
        if (!is_empty_cell(cell)) row[c] = position;
      }
    }
  }
  return cover;
}

}  // namespace

namespace {

// Thrown in a picture that is dropped because one before it in writing order failed; the failure
// of that one is the run's.
struct Superseded {};

// What every picture of a run shares: the canvas, the layers and their painter, the writer.
struct PictureRun {
  const std::string& base_name;
  std::uint32_t width;
  std::uint32_t height;
  const BandPaint& paint;
  std::span<const TileLayer> layers;
  std::uint32_t cell_pixels;
  PictureWriter& writer;
  const std::atomic<bool>* cancel;
};

// A band of rows and what of it the last band painted: one for each thread that paints.
class BandPainter {
 public:
  BandPainter(std::uint32_t width, std::uint32_t height) : row_bytes_(std::size_t{width} * 4) {
    const std::size_t band_rows =
        row_bytes_ == 0 || height == 0 ? 0 : std::clamp<std::size_t>(band_bytes / row_bytes_, 1, height);
    band_.resize(band_rows * row_bytes_);
  }

  // Paints and writes one picture. Before each band `check` runs, and may throw to stop.
  WrittenPicture write(const PictureRun& run, const std::vector<std::uint32_t>& picture,
                       const std::function<void()>& check, PictureTurn& turn) {
    const Area area = painted_area(picture, run.layers, run.cell_pixels, run.width, run.height);
    const std::vector<std::uint16_t> cover =
        run.cell_pixels == 0 ? std::vector<std::uint16_t>{}
                             : cover_of(picture, run.layers, run.width / run.cell_pixels, run.height / run.cell_pixels);
    PaintStep step;
    if (!cover.empty()) {
      step.cover = cover.data();
      step.cells_across = run.width / run.cell_pixels;
    }
    WrittenPicture written{picture_name(run.base_name, picture, run.writer.extension())};
    const auto fill = [&](std::uint32_t first_row, std::uint32_t row_count) {
      if (run.cancel != nullptr && run.cancel->load()) throw Cancelled();
      if (check) check();
      for (std::size_t r = dirty_.top; r < dirty_.bottom; ++r) {
        std::memset(band_.data() + r * row_bytes_ + dirty_.left * 4, 0, (dirty_.right - dirty_.left) * 4);
      }
      // The picture's area within this band.
      const std::size_t top_row = std::max<std::size_t>(area.top, first_row);
      const std::size_t end_row = std::min<std::size_t>(area.bottom, std::size_t{first_row} + row_count);
      if (area.empty() || top_row >= end_row) {
        dirty_ = {};
        return;
      }
      dirty_ = {area.left, top_row - first_row, area.right, end_row - first_row};
      step.first_row = first_row;
      step.row_count = row_count;
      step.position = 0;
      for (const std::uint32_t i : picture) {
        ++step.position;
        run.paint(i, step, band_.data());
      }
    };
    written.bytes = run.writer.write(written.name, run.width, run.height, band_, fill, turn);
    return written;
  }

 private:
  std::size_t row_bytes_;
  std::vector<std::uint8_t> band_;
  // The part of the band that the last band painted, in band rows; the rest of it is zero.
  Area dirty_;
};

// Writes the pictures of a run on several threads at once, each taking the next picture in
// writing order. A picture takes its name only after every one before it has, so the pictures in
// place are always the first ones in writing order; when one fails, the pictures after it are
// dropped (stopped at their next band, or before they take their name) and its failure, the first
// in writing order, is the run's. Pictures reserve their space in writing order too: on a disk
// that fills up, the first pictures get the space, as one at a time. Where space cannot be
// reserved, a picture whose write finds the disk full drops the pictures after it (their files
// removed give their space back), waits for the ones before it, and tries the write again alone;
// the rest of the run's pictures are then written one at a time, and the run ends as a run of one
// picture at a time would.
class PictureQueue {
 public:
  PictureQueue(const PictureRun& run, const std::vector<std::vector<std::uint32_t>>& groups)
      : run_(run), groups_(groups), written_(groups.size()) {}

  std::vector<WrittenPicture> write_all(unsigned threads) {
    threads_ = threads;
    {
      // Every band is had before any thread starts; each thread then paints into its own.
      std::vector<BandPainter> painters(threads, BandPainter(run_.width, run_.height));
      std::vector<std::jthread> helpers;
      helpers.reserve(threads);
      try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this, &painters, t] { take_pictures(painters[t]); });
      } catch (const std::system_error&) {
        // Fewer threads than asked: the ones running take all the pictures.
      }
      take_pictures(painters[0]);
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(written_);
  }

 private:
  void take_pictures(BandPainter& painter) {
    for (;;) {
      std::size_t k = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= groups_.size() || next_ > failed_) return;
        // One picture at a time: the thread of the picture in flight takes the next, the others end.
        if (alone_ && in_flight_ > 0) return;
        k = next_++;
        ++in_flight_;
      }
      bool placed = false;
      std::exception_ptr failure;
      try {
        const auto check = [this, k] {
          if (stop_early_.load() < k) throw Superseded();
        };
        const auto take_turn = [this, k] { wait_for_turn(in_place_, k); };
        const auto in_order = [this, k](const std::function<void()>& step) {
          wait_for_turn(reserved_, k);
          step();
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            // A picture dropped meanwhile leaves the count to the pictures written again.
            if (stop_ < k) throw Superseded();
            reserved_ = k + 1;
          }
          turn_.notify_all();
        };
        const auto when_full = [this, k] { return make_room(k); };
        PictureTurn turn({in_order, take_turn, when_full}, threads_);
        written_[k] = painter.write(run_, groups_[k], check, turn);
        placed = true;
      } catch (const Superseded&) {
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
        if (placed) in_place_ = k + 1;
        // A picture dropped for the space of one before it is written again: its failure is void.
        if (failure && k < failed_ && k <= cut_) {
          failed_ = k;
          failure_ = failure;
          update_stop();
        }
      }
      turn_.notify_all();
    }
  }

  // Picture k found the disk full. With other pictures in flight, the ones after k are dropped
  // and taken again after it, one at a time; k waits until they have ended (their files removed)
  // and the ones before it have their names, and returns true to try its write again. Alone, it
  // returns false: the failure stands. Throws Superseded when a picture before k has failed or
  // found the disk full in its turn.
  bool make_room(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_ < k) throw Superseded();
    if (in_flight_ <= 1) return false;
    cut_ = k;
    if (failed_ > k) {
      failed_ = SIZE_MAX;
      failure_ = nullptr;
    }
    update_stop();
    alone_ = true;
    next_ = k + 1;
    reserved_ = std::min(reserved_, k + 1);
    turn_.notify_all();
    turn_.wait(lock, [&] { return stop_ < k || (in_flight_ == 1 && in_place_ == k); });
    if (cut_ == k) {
      cut_ = SIZE_MAX;
      update_stop();
    }
    if (stop_ < k) throw Superseded();
    return true;
  }

  // Waits until `done` (a prefix count) reaches picture k; throws Superseded instead when a
  // picture before k has failed or found the disk full.
  void wait_for_turn(const std::size_t& done, std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return done == k || stop_ < k; });
    if (stop_ < k) throw Superseded();
  }

  // Under the lock: the pictures after stop_ are dropped.
  void update_stop() {
    stop_ = std::min(failed_, cut_);
    stop_early_.store(stop_);
  }

  const PictureRun& run_;
  const std::vector<std::vector<std::uint32_t>>& groups_;
  unsigned threads_ = 1;  // the pictures written at once
  std::vector<WrittenPicture> written_;
  std::mutex mutex_;
  std::condition_variable turn_;  // a picture waits for its turn to reserve or take its name
  std::size_t next_ = 0;          // the next picture to take
  std::size_t in_flight_ = 0;     // pictures taken and not yet ended
  std::size_t reserved_ = 0;      // the pictures whose space is reserved: a prefix
  std::size_t in_place_ = 0;      // the pictures that have their names: a prefix
  std::size_t failed_ = SIZE_MAX;  // the first picture in writing order that failed
  std::size_t cut_ = SIZE_MAX;     // the picture that found the disk full, while the later ones end
  std::size_t stop_ = SIZE_MAX;    // the smaller of the two: pictures after it are dropped
  bool alone_ = false;             // one picture at a time since a full disk
  std::atomic<std::size_t> stop_early_{SIZE_MAX};  // stop_, read at every band without the lock
  std::exception_ptr failure_;
};

}  // namespace

std::vector<WrittenPicture> write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set,
                                               const std::string& base_name, std::uint32_t width,
                                               std::uint32_t height, const BandPaint& paint,
                                               std::span<const TileLayer> layers, std::uint32_t cell_pixels,
                                               PictureWriter& writer, const std::atomic<bool>* cancel) {
  const PictureRun run{base_name, width, height, paint, layers, cell_pixels, writer, cancel};
  const std::vector<std::vector<std::uint32_t>> groups = picture_groups(layer_count, merge_set);
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(writer.pictures_at_once(), 1u), groups.size()));
  std::vector<WrittenPicture> pictures;
  if (threads > 1) {
    pictures = PictureQueue(run, groups).write_all(threads);
  } else {
    BandPainter painter(width, height);
    for (const std::vector<std::uint32_t>& picture : groups) {
      PictureTurn alone;
      pictures.push_back(painter.write(run, picture, {}, alone));
    }
  }
  // Indices that name no layer stay in the set.
  merge_set.erase(merge_set.begin(), merge_set.lower_bound(layer_count));
  return pictures;
}

}  // namespace tilekit
