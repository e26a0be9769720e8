// The run of tilejoin2: arguments, inputs, canvas, layers, clean-up, end.
#include <cstring>

#include "grid_map.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/program/messages.h"
#include "tilekit/base/text.h"

namespace tilejoin2 {

using tilekit::fail;
using tilekit::format_string;

std::vector<tilekit::WrittenPicture> run_job(const Job& job, const tilekit::InputFiles& files,
                                             tilekit::PictureWriter& writer, const std::atomic<bool>* cancel) {
  const std::string& first_path = job.first_path;
  const std::string& second_path = job.second_path;
  const std::string& grid_map_path = job.grid_map_path;
  const std::string base_name = job.output_base.empty() ? tilekit::path_stem(grid_map_path, false) : job.output_base;
  tilekit::MergeSet merge_set = tilekit::build_merge_set(job.merge_indices);

  std::vector<std::uint8_t> grid_map;
  std::vector<tilekit::TileLayer> layers;
  tilekit::InputOrigin grid_map_origin = load_grid_map(grid_map_path, grid_map, layers, files);
  // Inputs to delete afterwards are known by the directory entries their paths name as read.
  if (job.cleanup) tilekit::take_entry(grid_map_path, grid_map_origin);
  std::uint32_t width_cells = 0;
  std::uint32_t height_cells = 0;
  tilekit::require_canvas(grid_map_path, layers, tile_size, width_cells, height_cells);
  if (job.require_merge_layers) {
    tilekit::require_merge_layers(grid_map_path, static_cast<std::uint32_t>(layers.size()), merge_set);
  }

  // Both atlases are checked before their pixels are read, straight into the combined atlas.
  tilekit::BmpSource first = files.open_atlas(first_path);
  if (job.cleanup) tilekit::take_entry(first_path, first.origin);
  tilekit::BmpSource second = files.open_atlas(second_path);
  if (job.cleanup) tilekit::take_entry(second_path, second.origin);
  // Stacking needs rows of one stride and pixels of one size.
  if (first.layout.width != second.layout.width || first.layout.bytes_per_pixel != second.layout.bytes_per_pixel) {
    const auto pixels_wide = [](const tilekit::BmpLayout& layout) {
      return tilekit::counted(layout.width, "pixel", "pixels") + " wide at " +
             tilekit::counted(layout.bytes_per_pixel, "byte", "bytes") + " per pixel";
    };
    fail("%s and %s: Atlases differ in width or depth (%s, %s)\n", first_path.c_str(), second_path.c_str(),
         pixels_wide(first.layout).c_str(), pixels_wide(second.layout).c_str());
  }
  const tilekit::Atlas atlas = stack_atlases(first, second);
  tilekit::require_tiles(grid_map_path, layers, merge_set, tile_size, atlas, first_path + " over " + second_path);

  if (writer.wants_atlas_alpha()) writer.atlas_alpha(tilekit::atlas_has_alpha(atlas, {&first.layout, &second.layout}));

  // Nothing may replace an input: the pictures are known now, and none is written yet.
  tilekit::refuse_overwriting_inputs(
      tilekit::picture_names(static_cast<std::uint32_t>(layers.size()), merge_set, base_name, writer.extension()),
      {{grid_map_path, grid_map_origin}, {first_path, first.origin}, {second_path, second.origin}});

  const std::uint32_t width = tile_size * width_cells;
  const std::uint32_t height = tile_size * height_cells;
  // Painted in bands of rows that are written as they are done; no canvas of picture size.
  std::vector<tilekit::WrittenPicture> pictures = tilekit::write_layer_groups(
      static_cast<std::uint32_t>(layers.size()), merge_set, base_name, width, height,
      [&](std::uint32_t index, const tilekit::PaintStep& step, std::uint8_t* rows) {
        paint_grid_layer(layers[index], atlas, rows, width, step);
      },
      layers, tile_size, writer, cancel);

  if (job.cleanup) {
    // An index that named no layer means the request was not met: a painted group may be unwritten,
    // so the inputs stay as the only source of that picture.
    if (!merge_set.empty()) {
      fail("%s: Merge index %u names no layer; input files kept\n", grid_map_path.c_str(), *merge_set.begin());
    }
    // Results are not examined: a file that cannot be deleted, or that its path no longer names,
    // is passed over.
    files.remove_file(first_path, first.origin);
    files.remove_file(second_path, second.origin);
    files.remove_file(grid_map_path, grid_map_origin);
  }
  return pictures;
}

int run(int argc, char** argv, const tilekit::InputFiles& files) {
  if (argc < 4) {
    // argv[0] is missing only when the caller passed an empty argument list.
    const char* program = argc > 0 ? argv[0] : "tilejoin2";
    tilekit::print_message("tilejoin2 v1.0 by korvath");
    tilekit::print_message("");
    tilekit::print_message(
        format_string("usage: %s auto auto <input> [-cleanup] [merge index1] [merge index2] ...", program));
    tilekit::print_message("");
    tilekit::print_message(format_string(
        "usage: %s <input1.bmp> <input2.bmp> <input> [-cleanup] [merge index1] [merge index2] ...", program));
    return -1;
  }
  const bool cleanup = argc > 4 && std::strcmp(argv[4], "-cleanup") == 0;
  Job job{argv[1], argv[2], argv[3], cleanup, std::vector<std::string>(argv + (cleanup ? 5 : 4), argv + argc), {}, false};
  // "auto": the number in the grid map file's name minus two for the first atlas, one for the second.
  if (job.first_path == "auto") job.first_path = tilekit::numbered_name(job.grid_map_path, -2, ".bmp");
  if (job.second_path == "auto") job.second_path = tilekit::numbered_name(job.grid_map_path, -1, ".bmp");
  run_job(job, files, tilekit::bmp_file_writer());
  return 0;
}

}  // namespace tilejoin2
