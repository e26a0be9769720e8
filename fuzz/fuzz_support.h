// Helpers shared by the fuzz targets and their seed generator: the layout of a pipeline input,
// input files held in memory, a private directory for the files a target writes, checks that
// abort on a wrong result, and a reference copy of an atlas for the reference painters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory_pictures.h"
#include "reference/painters.h"
#include "tilekit/render/atlas.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/bytes.h"
#include "tilekit/base/text.h"

namespace fuzz {

// A pipeline input holds a line of extra arguments (merge indices, "-cleanup"), separated by
// single spaces and ended by '\n', each cut at a zero byte as a C string is; then the run's input
// files. Every file but the last is preceded by its length (u32 little-endian, cut to what is
// left); the last file takes the rest. Missing parts are empty, so every byte string is an input.
struct PipelineInput {
  std::vector<std::string> arguments;
  std::vector<tilekit::Bytes> files;  // file_count of them
};

PipelineInput split_input(const std::uint8_t* data, std::size_t size, std::size_t file_count);

// The inverse of split_input, for seeds.
std::vector<std::uint8_t> join_input(const std::string& argument_line,
                                     const std::vector<std::vector<std::uint8_t>>& files);

// The same into `out`, for the mutator.
void join_input(std::string_view argument_line, std::span<const tilekit::Bytes> files, std::vector<std::uint8_t>& out);

// Mutates one part of a pipeline input (the argument line or one file, chosen with the weights
// given, argument line first) with libFuzzer's own mutator, and rejoins the parts with their
// lengths, so that a change to a map does not shift the atlases behind it. Now and then the input
// is mutated as a whole instead. Returns the new size (at most max_size). In mutator.cpp, which
// only libFuzzer builds link.
std::size_t mutate_pipeline_input(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                                  const std::vector<unsigned>& weights);

// Aborts with a message naming the property that does not hold; libFuzzer keeps the input as a
// crash, and the replay driver fails.
void require(bool holds, const std::string& property);

// A directory of this process (under /dev/shm when there is one) that holds nothing between
// inputs; removed when the process ends normally.
const std::filesystem::path& scratch_directory();

// Names of the entries in the scratch directory, sorted.
std::vector<std::string> scratch_entries();

// True when the scratch directory holds nothing; cheaper than listing it.
bool scratch_is_empty();

// Removes everything in the scratch directory.
void clear_scratch_directory();

// Input files held in memory, read and deleted through the InputFiles of a run. Reading a name
// that is not held (or was deleted) is refused as opening a missing file is.
class MemoryFiles {
 public:
  void add(const std::string& path, tilekit::Bytes bytes) { files_[path] = bytes; }
  const tilekit::InputFiles& input_files() const { return input_files_; }
  // Paths deleted by the run, in order.
  const std::vector<std::string>& removed() const { return removed_; }

  MemoryFiles();
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;

 private:
  tilekit::Bytes find(const std::string& path) const;

  std::map<std::string, tilekit::Bytes> files_;
  std::vector<std::string> removed_;
  tilekit::InputFiles input_files_;
};

// How many pictures a pipeline input of `size` bytes has written at once: 2 (the layer loop's
// queue of pictures written side by side, on threads) for one size in four, else 1. A run on
// threads costs several runs on one (threads and their bands), and the queue needs no more.
inline unsigned pictures_at_once(std::size_t size) { return size % 4 == 3 ? 2 : 1; }

// Calls `call`; returns the line of the Failure it throws (checked to be one line), or "" when it
// returns.
template <typename Call>
std::string refusal_of(Call call);

// Runs a program's run function with these arguments (argv[0] included); returns the refusal
// line, or "" after a complete run that returned 0.
template <typename Run>
std::string run_program(Run run, const std::vector<std::string>& args, const tilekit::InputFiles& files);

// An atlas as the painters address it, built independently of them: top-down rows of `stride`
// bytes, with zero bytes after the last row so that a 4-byte read at any pixel stays inside.
struct ReferenceAtlas {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::size_t depth = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> rows;

  // The atlas as the reference painters read it.
  reference::AtlasView view() const { return {rows.data(), rows.size(), stride, depth}; }
};

// A layer of a run as the reference painters read it.
inline reference::LayerView layer_view(const tilekit::TileLayer& layer) {
  return {layer.x, layer.y, layer.width, layer.height, layer.cells};
}

// Decodes a BMP file with the toolkit's decoder (its own target checks it against the file's
// bytes) and turns its rows top-down. False when the decoder refuses the file.
bool decode_reference_atlas(tilekit::Bytes file, ReferenceAtlas& atlas);

// The line with which a run refuses an atlas the decoder refuses.
std::string atlas_refusal(const std::string& path, tilekit::Bytes file);

// The refusal of the first painted cell whose tile of tile_pixels square does not lie wholly
// inside the atlas, or "" when all do.
std::string tile_refusal(const std::vector<tilekit::TileLayer>& layers, const tilekit::MergeSet& merge_set,
                         const ReferenceAtlas& atlas, std::uint32_t tile_pixels);

// "<n> bytes", with "byte" for 1, as the messages give a number of bytes.
std::string bytes_text(std::uint64_t count);

// The first atlas's rows over the second's; both have the same width and depth.
ReferenceAtlas stack_reference_atlases(const ReferenceAtlas& first, const ReferenceAtlas& second);

// The pictures a run writes, in writing order, for the layers and merge set given: each name (the
// base name and "+%03d" per layer) with the layers painted into it in ascending order.
struct PictureGroup {
  std::string name;
  std::vector<std::uint32_t> layers;
};
std::vector<PictureGroup> expected_pictures(const std::string& base_name, std::uint32_t layer_count,
                                            const tilekit::MergeSet& merge_set);

// Checks that the pictures `writer` was given, and the list the run returned, are exactly the
// pictures the layers and merge set ask for, in writing order, each of width x height pixels and
// as the reference painter `paint` paints its layers from `atlas` in order onto a zero canvas.
// base_path: the pictures' path less "+NNN" and the extension.
void require_pictures(const MemoryPictureWriter& writer, const std::vector<tilekit::WrittenPicture>& returned,
                      const std::string& base_path, const std::vector<tilekit::TileLayer>& layers,
                      const tilekit::MergeSet& merge_set, std::size_t width, std::size_t height,
                      const ReferenceAtlas& atlas, reference::LayerPainter paint);

// require_canvas, with its verdict and extent checked against the rule stated directly: the
// extent of the layers of non-zero size, refused past 65535 cells or at 4 GiB of canvas. False
// with the refusal's message when refused.
bool measure(const std::string& map_path, const std::vector<tilekit::TileLayer>& layers, std::uint32_t cell_pixels,
             std::uint32_t& width_cells, std::uint32_t& height_cells, std::string& refusal);

// Largest work a fuzz input may ask for; a map may legally ask for 4 GiB pictures, which would
// only slow fuzzing down.
inline constexpr std::uint64_t max_canvas_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t max_written_bytes = std::uint64_t{3} << 20;
inline constexpr std::uint64_t max_pictures = 64;
inline constexpr std::uint64_t max_painted_cells = 512;

// True when a run over these layers stays within the limits above.
bool within_budget(const std::vector<tilekit::TileLayer>& layers, const tilekit::MergeSet& merge_set,
                   std::uint64_t canvas_bytes);

// ---- implementation of the template

template <typename Call>
std::string refusal_of(Call call) {
  try {
    call();
    return "";
  } catch (const tilekit::Failure& failure) {
    const std::string line = failure.what();
    require(line.size() > 1 && line.find('\n') == line.size() - 1, "a refusal is one line: " + line);
    return line;
  }
}

template <typename Run>
std::string run_program(Run run, const std::vector<std::string>& args, const tilekit::InputFiles& files) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return refusal_of([&] {
    const int status = run(static_cast<int>(storage.size()), argv.data(), files);
    require(status == 0, "a run that refuses nothing returns 0");
  });
}

}  // namespace fuzz
