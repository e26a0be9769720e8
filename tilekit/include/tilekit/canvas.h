// Checks that both programs make before painting: the canvas extent of a tile map, and that every
// cell that will be painted names a tile lying wholly inside the atlas.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tilekit/bytes.h"
#include "tilekit/files.h"
#include "tilekit/layers.h"

namespace tilekit {

// An atlas held top-down, as the painters address it: `height` rows of `stride` bytes, followed
// by bmp_spare_bytes zero bytes so that a 4-byte read at any pixel stays inside.
struct Atlas {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint64_t byte_size = 0;
  std::int32_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
};

// Copies `count` atlas pixels of `depth` bytes into canvas pixels of 4 bytes. Every canvas pixel
// takes the 4 bytes that start at its atlas pixel, whatever the depth. A 32-bit row goes as one
// block of a fixed size, which compilers turn into a few vector moves instead of a copy loop.
template <std::size_t count>
inline void copy_pixel_run(std::uint8_t* target, const std::uint8_t* source, std::size_t depth) {
  if (depth == 4) {
    std::memcpy(target, source, count * 4);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) std::memcpy(target + i * 4, source + i * depth, 4);
}

// Asks for the cache line holding `address` ahead of its use; results do not change. A painter
// can ask for the next row of each tile while copying the current one, which hides much of the
// wait for atlas rows that writing the pictures pushed out of the caches.
inline void prefetch(const std::uint8_t* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Reads an atlas BMP with read_bmp, rejecting no depth; its rows stay bottom-up as read_bmp
// delivers them. Ends the run with a message when the file cannot be read.
Atlas read_atlas(const std::string& path);

// The same from a BMP file held in memory (decode_bmp), with the messages of read_atlas naming
// `path`.
Atlas decode_atlas(const std::string& path, Bytes file);

// Reads the pixel rows of an opened atlas top-down, as the painters address them, into `rows`
// (source.layout.byte_size bytes).
void read_rows_top_down(const BmpSource& source, std::uint8_t* rows);

// The atlas of an opened atlas file, rows top-down, followed by bmp_spare_bytes zero bytes.
Atlas load_atlas(const BmpSource& source);

// How a run reaches its input files. The programs use disk_files(); fuzz targets and tests hand
// over bytes held in memory, and the run's checks, messages and pictures stay the same.
struct InputFiles {
  // Reads a whole input (read_whole_file) and tells where it came from.
  std::function<InputOrigin(const std::string& path, std::vector<std::uint8_t>& bytes)> read_whole_file;
  // Opens an atlas and checks its headers, rejecting no depth (open_bmp).
  std::function<BmpSource(const std::string& path)> open_atlas;
  // Deletes an input that was read from `origin`; a failure is passed over.
  std::function<void(const std::string& path, const InputOrigin& origin)> remove_file;
};

// Input files on disk: read_whole_file, open_bmp and remove_input.
const InputFiles& disk_files();

// Deletes the input at `path` when the path still names the directory entry it was read from
// (origin.entry: the same file, or the same symbolic link, which is then what goes). Anything
// else there now, or nothing, is passed over like a file that cannot be deleted.
void remove_input(const std::string& path, const InputOrigin& origin);

// An input as a run read it: its path as used, and its origin.
struct ReadInput {
  std::string path;
  InputOrigin origin;
};

// Refuses a run whose pictures would replace an input, before anything is written: ends it with
// "<picture>: Picture would overwrite the input file <input>" when the directory entry that a
// picture's path names (a symbolic link not followed, since a picture replaces the link) is an
// input's file as it was read or the input's own entry. A hard link of an input counts as the
// input. The first such picture in writing order and the first such input in reading order are
// named. Inputs held in memory have no origin and never meet a picture.
void refuse_overwriting_inputs(const std::vector<std::string>& pictures, const std::vector<ReadInput>& inputs);

// Extent of all layers of non-zero width and height, in cells, and the canvas it gives at
// cell_pixels pixels per cell and 4 bytes per pixel. Returns false with the reason when a layer
// reaches past max_canvas_cells or the canvas would need 2^32 bytes or more.
bool measure_canvas(const std::vector<TileLayer>& layers, std::uint32_t cell_pixels,
                    std::uint32_t& width_cells, std::uint32_t& height_cells, std::string& reason);

// Checks every non-empty cell of the layers that will be painted (non-zero size, selected by the
// merge set): its tile of tile_pixels square must lie inside the atlas. An atlas of 0 bytes per
// pixel holds no tile. Returns false with the layer, cell and tile of the first that does not.
bool check_tiles(const std::vector<TileLayer>& layers, const MergeSet& merge_set,
                 std::uint32_t tile_pixels, const Atlas& atlas, std::string& reason);

}  // namespace tilekit
