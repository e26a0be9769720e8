// Helpers shared by the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "reference/fixtures.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace fuzz {

namespace fs = std::filesystem;

// Cuts the input front to back: the argument line, then the files. With file_count 2, the bytes "0
// 1\n", 02 00 00 00, AA BB CC give the arguments "0" and "1" and the files AA BB and CC. The files
// are views into data, so data must outlive the result; the arguments are copies.
PipelineInput split_input(const std::uint8_t* data, std::size_t size, std::size_t file_count) {
  PipelineInput input;
  const tilekit::Bytes bytes(data, size);
  const auto line_end = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::size_t>(line_end - bytes.begin()));
  // The line itself never changes, so the condition only keeps an empty line from giving one empty
  // argument; the loop ends at the break. Two spaces in a row, or one at the end, do give an empty
  // argument.
  for (std::size_t start = 0; !line.empty();) {
    const std::size_t space = line.find(' ', start);
    const std::string_view argument = line.substr(start, space == std::string_view::npos ? space : space - start);
    // A command-line argument ends at its first zero byte.
    input.arguments.emplace_back(argument.substr(0, argument.find('\0')));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // Without a newline the whole input is the argument line, and every file comes out empty.
  std::size_t at = line_end == bytes.end() ? size : static_cast<std::size_t>(line_end - bytes.begin()) + 1;
  for (std::size_t k = 0; k < file_count; ++k) {
    std::size_t length = size - at;
    if (k + 1 < file_count) {
      std::uint32_t declared = 0;
      // The length is cut after stepping over its own 4 bytes, which keeps at within size: a
      // declared 100 with 7 bytes left gives a file of 7.
      if (tilekit::read_u32(bytes, at, declared)) {
        at += 4;
        length = std::min<std::size_t>(declared, size - at);
      } else {
        // Too few bytes for a length are dropped rather than handed to a later file, so this file
        // and those after it are empty.
        at = size;
        length = 0;
      }
    }
    input.files.push_back(bytes.subspan(at, length));
    at += length;
  }
  return input;
}

// Overwrites out, so neither argument_line nor files may point into it. The argument line must
// hold no newline, or split_input would end it there and read the rest as file data.
void join_input(std::string_view argument_line, std::span<const tilekit::Bytes> files, std::vector<std::uint8_t>& out) {
  out.assign(argument_line.begin(), argument_line.end());
  out.push_back('\n');
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (k + 1 < files.size()) {
      std::uint8_t length[4];
      tilekit::store_u32(length, static_cast<std::uint32_t>(files[k].size()));
      out.insert(out.end(), length, length + 4);
    }
    out.insert(out.end(), files[k].begin(), files[k].end());
  }
}

std::vector<std::uint8_t> join_input(const std::string& argument_line,
                                     const std::vector<std::vector<std::uint8_t>>& files) {
  const std::vector<tilekit::Bytes> spans(files.begin(), files.end());
  std::vector<std::uint8_t> out;
  join_input(argument_line, spans, out);
  return out;
}

// Aborts instead of throwing, so the handlers for Failure around the checked calls cannot swallow
// a broken property. An abort also skips static destructors, so the scratch directory then stays
// behind.
void require(bool holds, const std::string& property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", property.c_str());
  std::abort();
}

namespace {

// Owns the scratch directory for the life of the process.
struct ScratchDirectory {
  fs::path path;

  ScratchDirectory() {
    std::error_code ignored;
    const fs::path root = fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "tilejoin-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why pattern is a writable string and path is
    // taken from it only afterwards.
    require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be created");
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    fs::remove_all(path, ignored);
  }
  // A copy would remove the same directory a second time, while the other object still names it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};

}  // namespace

const fs::path& scratch_directory() {
  // Created at the first call and destroyed at normal process exit; the returned reference is good
  // until then.
  static const ScratchDirectory directory;
  return directory.path;
}

std::vector<std::string> scratch_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch_directory())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

bool scratch_is_empty() {
  DIR* directory = ::opendir(scratch_directory().c_str());
  require(directory != nullptr, "the scratch directory can be listed");
  bool empty = true;
  while (const dirent* entry = ::readdir(directory)) {
    // readdir also reports "." and "..", which directory_iterator leaves out. The loop does not
    // stop at the first entry found, so control always reaches closedir.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  ::closedir(directory);
  return empty;
}

void clear_scratch_directory() {
  // Removes the entries but not the directory itself, so the path from scratch_directory stays
  // usable for the next input.
  for (const auto& entry : fs::directory_iterator(scratch_directory())) fs::remove_all(entry.path());
}

MemoryFiles::MemoryFiles() {
  // The callbacks capture this, so they work only while this object lives at the same address;
  // that is why the class cannot be copied. Both reading callbacks go through find and so refuse a
  // missing name alike.
  input_files_.read_whole_file = [this](const std::string& path, std::vector<std::uint8_t>& bytes) {
    const tilekit::Bytes file = find(path);
    bytes.assign(file.begin(), file.end());
    return tilekit::InputOrigin{};
  };
  input_files_.open_atlas = [this](const std::string& path) { return tilekit::bmp_in_memory(path, find(path), 0); };
  input_files_.remove_file = [this](const std::string& path, const tilekit::InputOrigin&) {
    // Erasing drops the entry, so a later read of the path is refused. A path that was not held is
    // still recorded as removed.
    files_.erase(path);
    removed_.push_back(path);
  };
}

tilekit::Bytes MemoryFiles::find(const std::string& path) const {
  const auto it = files_.find(path);
  // The code relies on fail not returning, since the iterator is dereferenced right after.
  if (it == files_.end()) {
    tilekit::fail("Could not open %s (%s)\n", path.c_str(), tilekit::platform::error_text(ENOENT).c_str());
  }
  return it->second;
}

// Zero bytes after the last row, so that the 4 bytes at any pixel of 1 byte or more lie inside.
constexpr std::size_t spare_bytes = 3;

// Only a Failure counts as a refusal; other exceptions pass through. The atlas is written only
// after decoding succeeds, so a refused file leaves it as it was.
bool decode_reference_atlas(tilekit::Bytes file, ReferenceAtlas& atlas) {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint32_t byte_size = 0;
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  try {
    tilekit::decode_bmp("atlas", file.data(), file.size(), pixels, byte_size, width, height, bytes_per_pixel, stride, 0);
  } catch (const tilekit::Failure&) {
    return false;
  }
  atlas.width = static_cast<std::uint64_t>(width);
  atlas.height = height;
  atlas.depth = bytes_per_pixel;
  atlas.stride = stride;
  atlas.rows.clear();
  // decode_bmp delivers rows bottom-up. Rows of 0 bytes (below 8 bits per pixel) may number in the
  // billions.
  for (std::uint32_t i = 0; stride != 0 && i < height; ++i) {
    // With height 3 this copies source rows 2, 1, 0. Widening before the multiplication keeps the
    // offset from wrapping at 32 bits.
    const std::uint8_t* row = pixels.get() + std::size_t{height - 1 - i} * stride;
    atlas.rows.insert(atlas.rows.end(), row, row + stride);
  }
  // With 1 byte per pixel, a 4-byte read at the last pixel runs 3 bytes past the rows.
  atlas.rows.insert(atlas.rows.end(), spare_bytes, 0);
  return true;
}

// Call it only for a file that decode_reference_atlas refused: if decode_atlas accepts the file,
// the process aborts.
std::string atlas_refusal(const std::string& path, tilekit::Bytes file) {
  try {
    tilekit::decode_atlas(path, file);
  } catch (const tilekit::Failure& failure) {
    const std::string line = failure.what();
    require(line.rfind(path + ": Invalid BMP file (", 0) == 0, "an atlas refusal names the atlas");
    return line;
  }
  require(false, "the toolkit refuses an atlas that its decoder refuses");
  return "";
}

std::string bytes_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Scans layers in order, then rows, then columns, so the first offending cell is the one reported.
// Layers that will not be painted are skipped, whatever their cells name.
std::string tile_refusal(const std::vector<tilekit::TileLayer>& layers, const tilekit::MergeSet& merge_set,
                         const ReferenceAtlas& atlas, std::uint32_t tile_pixels) {
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const tilekit::TileLayer& layer = layers[k];
    if (!tilekit::will_paint(merge_set, static_cast<std::uint32_t>(k))) continue;
    for (std::size_t r = 0; r < layer.height; ++r) {
      for (std::size_t c = 0; c < layer.width; ++c) {
        const std::uint8_t* cell = layer.cells + 2 * (r * layer.width + c);
        // Only both bytes at 0xFF mark a cell to skip; one alone is an ordinary column or row
        // number.
        if (cell[0] == 0xFF && cell[1] == 0xFF) continue;
        // The tile's far edge must lie within the atlas: with 32-pixel tiles and a width of 256,
        // column 7 ends at 256 and passes, column 8 ends at 288 and is refused. An atlas of depth
        // 0 refuses every cell that is not skipped.
        if (atlas.depth != 0 && std::uint64_t{tile_pixels} * (cell[0] + 1u) <= atlas.width &&
            std::uint64_t{tile_pixels} * (cell[1] + 1u) <= atlas.height) {
          continue;
        }
        return tilekit::format_string("layer %zu, cell at column %zu, row %zu names tile column %u, row %u", k, c, r,
                                      cell[0], cell[1]);
      }
    }
  }
  return "";
}

ReferenceAtlas stack_reference_atlases(const ReferenceAtlas& first, const ReferenceAtlas& second) {
  require(first.width == second.width && first.depth == second.depth, "stacked atlases share width and depth");
  ReferenceAtlas stacked = first;
  // The first atlas's spare bytes must go, or every row of the second would be shifted by 3. The
  // second brings its own: 8 + 3 and 4 + 3 bytes stack to 15.
  stacked.rows.resize(stacked.rows.size() - spare_bytes);
  stacked.rows.insert(stacked.rows.end(), second.rows.begin(), second.rows.end());
  stacked.height += second.height;
  return stacked;
}

std::vector<PictureGroup> expected_pictures(const std::string& base_name, std::uint32_t layer_count,
                                            const tilekit::MergeSet& merge_set) {
  const auto part = [](std::uint32_t index) { return tilekit::format_string("+%03d", static_cast<int>(index)); };
  std::vector<PictureGroup> groups;
  // Without merge indices each layer gets its own picture: base "map" with 2 layers gives
  // map+000.bmp and map+001.bmp. The set {0, 2} of 3 layers gives the single map+000+002.bmp.
  if (merge_set.empty()) {
    for (std::uint32_t i = 0; i < layer_count; ++i) groups.push_back({base_name + part(i) + ".bmp", {i}});
    return groups;
  }
  // One picture of the listed layers, unless an index names no layer and the last layer is not
  // listed: the group then never completes.
  PictureGroup group{base_name, {}};
  bool names_no_layer = false;
  for (const std::uint32_t index : merge_set) {
    if (index >= layer_count) {
      names_no_layer = true;
      continue;
    }
    group.name += part(index);
    group.layers.push_back(index);
  }
  group.name += ".bmp";
  // The test for zero layers keeps layer_count - 1 from wrapping to the largest index, which the
  // set might hold.
  const bool last_listed = layer_count != 0 && merge_set.count(layer_count - 1) != 0;
  // With 3 layers, {0, 7} gives no picture, {2, 7} gives the one of layer 2, and {7} gives none.
  if (!group.layers.empty() && (!names_no_layer || last_listed)) groups.push_back(group);
  return groups;
}

void require_pictures(const MemoryPictureWriter& writer, const std::vector<tilekit::WrittenPicture>& returned,
                      const std::string& base_path, const std::vector<tilekit::TileLayer>& layers,
                      const tilekit::MergeSet& merge_set, std::size_t width, std::size_t height,
                      const ReferenceAtlas& atlas, reference::LayerPainter paint) {
  const std::vector<PictureGroup> pictures =
      expected_pictures(base_path, static_cast<std::uint32_t>(layers.size()), merge_set);
  const std::span<const MemoryPictureWriter::Picture> written = writer.pictures();
  // Kept from input to input, as the writer keeps its pictures' memory.
  static std::vector<std::uint8_t> canvas;
  // Checked first, because the loop indexes all three lists with the same k.
  require(written.size() == pictures.size() && returned.size() == pictures.size(),
          "the run writes exactly the pictures its merge indices ask for");
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const MemoryPictureWriter::Picture& picture = written[k];
    require(picture.path == pictures[k].name && returned[k].name == pictures[k].name,
            "picture " + std::to_string(k) + " in writing order is " + pictures[k].name + ", not " + picture.path);
    require(returned[k].bytes == picture.rows.size(), "the run returns the bytes the writer wrote: " + picture.path);
    require(picture.width == width && picture.height == height, "a picture covers the canvas: " + picture.path);
    // Refilled with zeros for each picture, 4 bytes a pixel, so nothing painted earlier shows
    // through. The canvas is static, so calls must not overlap.
    canvas.assign(4 * width * height, 0);
    for (const std::uint32_t index : pictures[k].layers) paint(layer_view(layers[index]), atlas.view(), canvas, width);
    if (canvas == picture.rows) continue;
    // Reached only on a mismatch, to name the first differing row in the message.
    const std::size_t row_bytes = 4 * width;
    std::size_t row = 0;
    while (std::memcmp(canvas.data() + row * row_bytes, picture.rows.data() + row * row_bytes, row_bytes) == 0) ++row;
    require(false, "row " + std::to_string(row) + " of " + picture.path + " matches the reference painter");
  }
}

namespace {

void require_measure(const std::vector<tilekit::TileLayer>& layers, std::uint32_t cell_pixels, bool measured,
                     std::uint32_t width_cells, std::uint32_t height_cells) {
  std::uint64_t across = 0;
  std::uint64_t down = 0;
  bool past_limit = false;
  for (const tilekit::TileLayer& layer : layers) {
    // A layer without cells does not stretch the canvas, however far out it is placed.
    if (layer.width == 0 || layer.height == 0) continue;
    across = std::max<std::uint64_t>(across, std::uint64_t{layer.x} + layer.width);
    down = std::max<std::uint64_t>(down, std::uint64_t{layer.y} + layer.height);
    past_limit = past_limit || layer.x + layer.width > 65535 || layer.y + layer.height > 65535;
  }
  // With 32-pixel cells, 1024 x 1024 cells need exactly 2^32 bytes and are refused; 1024 x 1023
  // fit.
  const bool fits = !past_limit && 4 * across * cell_pixels * down * cell_pixels < (std::uint64_t{1} << 32);
  require(measured == fits, "a map is refused exactly when it passes cell 65535 or needs a 4 GiB canvas");
  // The extent is compared only after acceptance; a refusal promises nothing about the two
  // outputs.
  require(!measured || (width_cells == across && height_cells == down), "the canvas covers the extent of the layers");
}

}  // namespace

// Use width_cells and height_cells only when this returns true, and refusal only when it returns
// false; refusal is not cleared on success.
bool measure(const std::string& map_path, const std::vector<tilekit::TileLayer>& layers, std::uint32_t cell_pixels,
             std::uint32_t& width_cells, std::uint32_t& height_cells, std::string& refusal) {
  bool measured = true;
  try {
    tilekit::require_canvas(map_path, layers, cell_pixels, width_cells, height_cells);
  } catch (const tilekit::Failure& failure) {
    measured = false;
    refusal = failure.what();
  }
  require_measure(layers, cell_pixels, measured, width_cells, height_cells);
  return measured;
}

bool within_budget(const std::vector<tilekit::TileLayer>& layers, const tilekit::MergeSet& merge_set,
                   std::uint64_t canvas_bytes) {
  std::uint64_t painted_cells = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (tilekit::will_paint(merge_set, static_cast<std::uint32_t>(k))) {
      painted_cells += std::uint64_t{layers[k].width} * layers[k].height;
    }
  }
  // A merge set yields at most one picture, so 1 is an upper bound even where expected_pictures
  // gives none.
  const std::uint64_t pictures = merge_set.empty() ? layers.size() : 1;
  // The first two limits are tested before the product, which therefore cannot wrap. Three
  // pictures of 1 MiB just pass; a fourth exceeds max_written_bytes.
  return canvas_bytes <= max_canvas_bytes && pictures <= max_pictures && pictures * canvas_bytes <= max_written_bytes &&
         painted_cells <= max_painted_cells;
}

}  // namespace fuzz
