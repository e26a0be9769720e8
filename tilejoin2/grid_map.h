// tilejoin2's grid map file, its stacked atlas and its 16-pixel tile painter.
//
// File (u16 little-endian fields): base width W, base height H, W x H base cells, patch count N,
// N patch offsets in units of 4 bytes. Each patch record: x, y, width, height, then its cells.
// Layer 0 is the base grid at (0, 0); layer k is patch k - 1, in table order.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tilekit/render/atlas.h"
#include "tilekit/base/bytes.h"
#include "tilekit/render/layers.h"

namespace tilejoin2 {

inline constexpr std::uint32_t tile_size = 16;  // pixels of a tile and of a cell

// Decodes the grid map at `path`, held in `bytes`, into its layers, whose cells point into it.
// Ends the run with "<path>: Invalid grid map (<reason>)" when the file is shorter than the
// structure it declares.
void decode_grid_map(const std::string& path, tilekit::Bytes bytes, std::vector<tilekit::TileLayer>& layers);

// Reads the grid map file whole into `buffer` through `files` and decodes it; returns the file's
// origin. Ends the run with a message naming the file when it cannot be opened or read, or is
// shorter than its declared structure.
tilekit::InputOrigin load_grid_map(const std::string& path, std::vector<std::uint8_t>& buffer,
                                   std::vector<tilekit::TileLayer>& layers,
                                   const tilekit::InputFiles& files = tilekit::disk_files());

// The combined atlas: the first atlas above the second (tilekit::stack_atlases).
using tilekit::stack_atlases;

// Paints one layer's 16 x 16 tiles into a canvas of canvas_width pixels per row (4 bytes each).
// `step` may restrict the painting to a band of canvas rows (`canvas` then points at the band's
// first row) and tell which cells later layers cover, which are then left alone. Tiles must lie
// inside the atlas (tilekit::require_tiles).
void paint_grid_layer(const tilekit::TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                      std::uint32_t canvas_width, const tilekit::PaintStep& step = {});

// One run of the program with every input named ("auto" already resolved): the two atlases, the
// grid map, whether the inputs go afterwards (-cleanup), and the merge index texts.
struct Job {
  std::string first_path;
  std::string second_path;
  std::string grid_map_path;
  bool cleanup = false;
  std::vector<std::string> merge_indices;
  // What a batch front end changes: the pictures' base name (their path less "+NNN" and the
  // extension; empty: the grid map's path less its extension, as the program has it), and the refusal
  // of a merge index that names no layer before anything is painted.
  std::string output_base;
  bool require_merge_layers = false;
};

// Runs a job: reads and checks its inputs through `files`, then paints its pictures beside the
// grid map through `writer`, checking `cancel` (when given) between bands, and with cleanup
// deletes the inputs. Returns the pictures written. A refusal throws tilekit::Failure, a
// cancellation tilekit::Cancelled; the process goes on.
std::vector<tilekit::WrittenPicture> run_job(const Job& job, const tilekit::InputFiles& files,
                                             tilekit::PictureWriter& writer, const std::atomic<bool>* cancel = nullptr);

// The command line of the program: the usage lines with too few arguments, else the job it names
// (each "auto" atlas resolved) with the BMP file writer. Reaches its input files through `files`;
// returns its exit status. A refusal ends the run with tilekit::Failure, which main prints.
int run(int argc, char** argv, const tilekit::InputFiles& files);

}  // namespace tilejoin2
