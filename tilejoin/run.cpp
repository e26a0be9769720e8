// The run of tilejoin: arguments, inputs, canvas, layers, end.
#include "layer_table.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/program/messages.h"
#include "tilekit/base/text.h"

namespace tilejoin {

using tilekit::fail;
using tilekit::format_string;

std::vector<tilekit::WrittenPicture> run_job(const Job& job, const tilekit::InputFiles& files,
                                             tilekit::PictureWriter& writer, const std::atomic<bool>* cancel) {
  const std::string& atlas_path = job.atlas_path;
  const std::string& table_path = job.table_path;
  const std::string base_name = job.output_base.empty() ? tilekit::path_stem(atlas_path, false) : job.output_base;
  tilekit::MergeSet merge_set = tilekit::build_merge_set(job.merge_indices);

  std::vector<std::uint8_t> table;
  const tilekit::InputOrigin table_origin = files.read_whole_file(table_path, table);
  std::vector<tilekit::TileLayer> layers;
  decode_layer_table(table_path, table, merge_set, layers);
  std::uint32_t width_cells = 0;
  std::uint32_t height_cells = 0;
  tilekit::require_canvas(table_path, layers, cell_step, width_cells, height_cells);
  if (job.require_merge_layers) {
    tilekit::require_merge_layers(table_path, static_cast<std::uint32_t>(layers.size()), merge_set);
  }

  const tilekit::BmpSource atlas_file = files.open_atlas(atlas_path);
  const tilekit::Atlas atlas = tilekit::load_atlas(atlas_file);
  tilekit::require_tiles(table_path, layers, merge_set, tile_pitch, atlas, atlas_path);

  if (writer.wants_atlas_alpha()) writer.atlas_alpha(tilekit::atlas_has_alpha(atlas, {&atlas_file.layout}));

  // Nothing may replace an input: the pictures are known now, and none is written yet.
  tilekit::refuse_overwriting_inputs(
      tilekit::picture_names(static_cast<std::uint32_t>(layers.size()), merge_set, base_name, writer.extension()),
      {{table_path, table_origin}, {atlas_path, atlas_file.origin}});

  const std::uint32_t width = cell_step * width_cells;
  const std::uint32_t height = cell_step * height_cells;
  // Painted in bands of rows that are written as they are done; no canvas of picture size.
  return tilekit::write_layer_groups(
      static_cast<std::uint32_t>(layers.size()), merge_set, base_name, width, height,
      [&](std::uint32_t index, const tilekit::PaintStep& step, std::uint8_t* rows) {
        paint_bordered_layer(layers[index], atlas, rows, width, step);
      },
      layers, cell_step, writer, cancel);
}

int run(int argc, char** argv, const tilekit::InputFiles& files) {
  if (argc < 3) {
    // argv[0] is missing only when the caller passed an empty argument list.
    const char* program = argc > 0 ? argv[0] : "tilejoin";
    tilekit::print_message("tilejoin v1.0 by korvath");
    tilekit::print_message("");
    tilekit::print_message(format_string("usage: %s <input.bmp> auto [merge index1] [merge index2] ...", program));
    tilekit::print_message("");
    tilekit::print_message(format_string("usage: %s <input.bmp> <input> [merge index1] [merge index2] ...", program));
    return -1;
  }
  Job job{argv[1], argv[2], std::vector<std::string>(argv + 3, argv + argc), {}, false};
  // "auto": the number in the atlas file's name plus one.
  if (job.table_path == "auto") job.table_path = tilekit::numbered_name(job.atlas_path, 1, "");
  run_job(job, files, tilekit::bmp_file_writer());
  return 0;
}

}  // namespace tilejoin
