// tilekit atlas: the tile sheet the painters read, its reading from a BMP file, the input files
// a run reads it through, and the check that every painted tile lies inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tilekit/files/bmp_file.h"
#include "tilekit/base/bytes.h"
#include "tilekit/platform/input.h"
#include "tilekit/render/layers.h"

namespace tilekit {

// An atlas held top-down, as the painters address it: `height` rows of `stride` bytes, followed
// by bmp_spare_bytes zero bytes so that a 4-byte read at any pixel stays inside. Rows are turned
// top-down once, while they are read, and only when the file stores them bottom-up.
struct Atlas {
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint64_t byte_size = 0;
  std::uint32_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
};

// The atlas of an opened atlas file, its rows read straight into place.
Atlas load_atlas(const BmpSource& source);

// The combined atlas of two opened atlases of the same width and depth: the first atlas's rows,
// then the second's, each read straight into its place in the one buffer, which is returned.
Atlas stack_atlases(const BmpSource& first, const BmpSource& second);

// Reads an atlas BMP file (open_bmp, rejecting no depth) with load_atlas. Ends the run with a
// message when the file cannot be read.
Atlas read_atlas(const std::string& path);

// The same from a BMP file held in memory (bmp_in_memory), with the messages of read_atlas naming
// `path`.
Atlas decode_atlas(const std::string& path, Bytes file);

// True when a 32-bit atlas carries alpha: one of its files' headers has an alpha mask, or a
// pixel has a non-zero fourth byte. Atlases of other depths carry none.
bool atlas_has_alpha(const Atlas& atlas, std::initializer_list<const BmpLayout*> files);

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

// Checks every non-empty cell of the layers that will be painted (non-zero size, selected by the
// merge set) of a run on the map at map_path: its tile of tile_pixels square must lie inside the
// atlas (an atlas of 0 bytes per pixel holds no tile). Ends the run with "<map_path>: Tile
// outside the atlas (<layer, cell and tile of the first that does not>; <atlas_name> holds
// <width> x <height> pixels at <n> bytes per pixel)".
void require_tiles(const std::string& map_path, const std::vector<TileLayer>& layers, const MergeSet& merge_set,
                   std::uint32_t tile_pixels, const Atlas& atlas, const std::string& atlas_name);

}  // namespace tilekit
