// tilejoin's layer table file and its bordered-tile painter.
//
// File: a 16-byte header whose first field is the layer count (u16), then one 16-byte record per
// layer: unused u32, cells_offset u32, x, y, width, height (u16 each), all little-endian. A layer's
// width x height cells (2 bytes each, row by row) start at cells_offset bytes into the file.
// Tiles are 32 x 32 pixels with a one-pixel border and are laid on the canvas 30 pixels apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tilekit/render/atlas.h"
#include "tilekit/base/bytes.h"
#include "tilekit/render/layers.h"

namespace tilejoin {

inline constexpr std::uint32_t tile_pitch = 32;  // pixels between tiles in the atlas
inline constexpr std::uint32_t cell_step = 30;   // pixels between cells on the canvas

// Decodes the layer records of a layer table held in `bytes`; the layers' cells point into it.
// Ends the run with "<path>: Invalid layer table (<reason>)" when the file at `path` cannot hold
// its records, or when a layer that will be painted (non-zero size, selected by merge_set) has
// cells past the end. Layers that will not be painted keep their position and size but no cells.
void decode_layer_table(const std::string& path, tilekit::Bytes bytes, const tilekit::MergeSet& merge_set,
                        std::vector<tilekit::TileLayer>& layers);

// Paints one layer into a canvas of canvas_width pixels per row (4 bytes each) from the top-down
// atlas. Each non-empty cell shows tile pixels 1..30 of its tile in its own 30 x 30 square; tile
// column and row 31 spill into the next cell to the right and below, except at the layer's last
// column and row, and are overwritten there when that cell is painted. `step` may restrict the
// painting to a band of canvas rows (`canvas` then points at the band's first row) and tell which
// cells later layers cover, whose pixels are then left alone. Tiles must lie inside the atlas
// (tilekit::require_tiles).
void paint_bordered_layer(const tilekit::TileLayer& layer, const tilekit::Atlas& atlas, std::uint8_t* canvas,
                          std::uint32_t canvas_width, const tilekit::PaintStep& step = {});

// One run of the program with every input named ("auto" already resolved): the atlas, the layer
// table, and the merge index texts.
struct Job {
  std::string atlas_path;
  std::string table_path;
  std::vector<std::string> merge_indices;
  // What a batch front end changes: the pictures' base name (their path less "+NNN" and the
  // extension; empty: the atlas's path less its extension, as the program has it), and the refusal
  // of a merge index that names no layer before anything is painted.
  std::string output_base;
  bool require_merge_layers = false;
};

// Runs a job: reads and checks its inputs through `files`, then paints its pictures beside the
// atlas through `writer`, checking `cancel` (when given) between bands. Returns the pictures
// written. A refusal throws tilekit::Failure, a cancellation tilekit::Cancelled; the process
// goes on.
std::vector<tilekit::WrittenPicture> run_job(const Job& job, const tilekit::InputFiles& files,
                                             tilekit::PictureWriter& writer, const std::atomic<bool>* cancel = nullptr);

// The command line of the program: the usage lines with too few arguments, else the job it names
// (the layer table "auto" resolved) with the BMP file writer. Reaches its input files through
// `files`; returns its exit status. A refusal ends the run with tilekit::Failure, which main
// prints.
int run(int argc, char** argv, const tilekit::InputFiles& files);

}  // namespace tilejoin
