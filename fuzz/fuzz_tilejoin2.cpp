// Fuzz target: a grid map and two atlases through the whole tilejoin2 run, up to the written
// pictures and the clean-up.
//
// Input (fuzz_support.h): "-cleanup" and merge index texts, then the grid map, the first atlas and
// the second atlas. The run reads them from memory. A run that is to write pictures is the
// program's job (run_job, its arguments taken as run does) with a writer that keeps them in
// memory; every other goes through the command line (run), which then must write nothing into the
// scratch directory that holds the inputs' paths. Checks: the run refuses exactly what the
// program's rules refuse, in the program's order and with its message; a refused run deletes
// nothing; a complete run writes exactly the pictures its merge indices ask for, in writing order,
// each equal to a per-pixel reference painting, and with -cleanup deletes its three inputs only
// when every merge index names a layer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "grid_map.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace {

using fuzz::require;
using tilekit::TileLayer;

std::uint32_t field_u16(tilekit::Bytes bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
}

// decode_grid_map, checked against the format stated directly: base width and height, the base
// cells, the patch count and the patch offsets (in 4-byte units), each patch's x, y, width and
// height and its cells; refused exactly when the file ends before one of them.
bool decode_map(const std::string& path, tilekit::Bytes map, std::vector<TileLayer>& layers, std::string& refusal) {
  bool decoded = true;
  try {
    tilejoin2::decode_grid_map(path, map, layers);
  } catch (const tilekit::Failure& failure) {
    decoded = false;
    refusal = failure.what();
  }
  std::vector<TileLayer> expected;
  const std::uint64_t size = map.size();
  bool valid = size >= 4;
  if (valid) {
    const std::uint32_t width = field_u16(map, 0);
    const std::uint32_t height = field_u16(map, 2);
    const std::uint64_t base_end = 4 + 2 * std::uint64_t{width} * height;
    valid = base_end + 2 <= size;
    if (valid) {
      expected.push_back({0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), map.data() + 4});
      const std::uint32_t patches = field_u16(map, base_end);
      valid = base_end + 2 + 2 * std::uint64_t{patches} <= size;
      for (std::uint32_t k = 0; valid && k < patches; ++k) {
        const std::uint64_t record = 4 * std::uint64_t{field_u16(map, base_end + 2 + 2 * k)};
        valid = record + 8 <= size &&
                record + 8 + 2 * std::uint64_t{field_u16(map, record + 4)} * field_u16(map, record + 6) <= size;
        if (valid) {
          expected.push_back({static_cast<std::uint16_t>(field_u16(map, record)),
                              static_cast<std::uint16_t>(field_u16(map, record + 2)),
                              static_cast<std::uint16_t>(field_u16(map, record + 4)),
                              static_cast<std::uint16_t>(field_u16(map, record + 6)), map.data() + record + 8});
        }
      }
    }
  }
  require(decoded == valid, "a grid map is refused exactly when it ends before its declared structure");
  if (!decoded) return false;
  require(layers.size() == expected.size(), "one layer for the base grid and one per patch");
  for (std::size_t k = 0; k < layers.size(); ++k) {
    require(layers[k].x == expected[k].x && layers[k].y == expected[k].y && layers[k].width == expected[k].width &&
                layers[k].height == expected[k].height && layers[k].cells == expected[k].cells,
            "layer " + std::to_string(k) + " is its record");
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::PipelineInput input = fuzz::split_input(data, size, 3);
  const tilekit::Bytes grid_map = input.files[0];
  const tilekit::Bytes first_file = input.files[1];
  const tilekit::Bytes second_file = input.files[2];
  const std::string directory = fuzz::scratch_directory().string();
  const std::string first_path = directory + "/00101.bmp";
  const std::string second_path = directory + "/00102.bmp";
  const std::string map_path = directory + "/00103.dat";
  const bool cleanup = !input.arguments.empty() && input.arguments[0] == "-cleanup";
  const tilekit::MergeSet merge_set = tilekit::build_merge_set(
      std::vector<std::string>(input.arguments.begin() + (cleanup ? 1 : 0), input.arguments.end()));

  // What the run must do, step by step in the program's order.
  std::vector<TileLayer> layers;
  std::string expected_refusal;
  std::uint32_t width_cells = 0;
  std::uint32_t height_cells = 0;
  fuzz::ReferenceAtlas first;
  fuzz::ReferenceAtlas second;
  fuzz::ReferenceAtlas atlas;
  if (decode_map(map_path, grid_map, layers, expected_refusal) &&
      fuzz::measure(map_path, layers, tilejoin2::tile_size, width_cells, height_cells, expected_refusal)) {
    const std::uint64_t canvas_bytes = std::uint64_t{4} * 256 * width_cells * height_cells;
    if (!fuzz::within_budget(layers, merge_set, canvas_bytes)) return 0;
    if (!fuzz::decode_reference_atlas(first_file, first)) {
      expected_refusal = fuzz::atlas_refusal(first_path, first_file);
    } else if (!fuzz::decode_reference_atlas(second_file, second)) {
      expected_refusal = fuzz::atlas_refusal(second_path, second_file);
    } else if (first.width != second.width || first.depth != second.depth) {
      expected_refusal = tilekit::format_string(
          "%s and %s: Atlases differ in width or depth (%llu pixel%s wide at %s per pixel, %llu pixel%s wide at "
          "%s per pixel)\n",
          first_path.c_str(), second_path.c_str(), static_cast<unsigned long long>(first.width),
          first.width == 1 ? "" : "s", fuzz::bytes_text(first.depth).c_str(),
          static_cast<unsigned long long>(second.width), second.width == 1 ? "" : "s",
          fuzz::bytes_text(second.depth).c_str());
    } else {
      atlas = fuzz::stack_reference_atlases(first, second);
      if (const std::string tile = fuzz::tile_refusal(layers, merge_set, atlas, 16); !tile.empty()) {
        expected_refusal = tilekit::format_string(
            "%s: Tile outside the atlas (%s; %s over %s holds %llu x %llu pixels at %s per pixel)\n",
            map_path.c_str(), tile.c_str(), first_path.c_str(), second_path.c_str(),
            static_cast<unsigned long long>(atlas.width), static_cast<unsigned long long>(atlas.height),
            fuzz::bytes_text(atlas.depth).c_str());
      }
    }
  }
  // A complete run with -cleanup and a merge index that names no layer writes its pictures, then
  // refuses to delete, naming the smallest such index.
  const bool painted = expected_refusal.empty();
  const auto no_layer = merge_set.lower_bound(static_cast<std::uint32_t>(layers.size()));
  if (painted && cleanup && no_layer != merge_set.end()) {
    expected_refusal = tilekit::format_string("%s: Merge index %u names no layer; input files kept\n", map_path.c_str(),
                                              *no_layer);
  }

  fuzz::MemoryFiles files;
  files.add(first_path, first_file);
  files.add(second_path, second_file);
  files.add(map_path, grid_map);
  const std::string base_path = directory + "/00103";
  const bool writes =
      painted && !fuzz::expected_pictures(base_path, static_cast<std::uint32_t>(layers.size()), merge_set).empty();
  std::string refusal;
  static fuzz::MemoryPictureWriter writer;
  writer.clear();
  writer.set_pictures_at_once(fuzz::pictures_at_once(size));
  std::vector<tilekit::WrittenPicture> written;
  if (!writes) {
    std::vector<std::string> args{"tilejoin2", first_path, second_path, map_path};
    args.insert(args.end(), input.arguments.begin(), input.arguments.end());
    refusal = fuzz::run_program(tilejoin2::run, args, files.input_files());
    require(fuzz::scratch_is_empty(), "a run that is to write no picture leaves no file");
  } else {
    // The job of the command line "tilejoin2 <first> <second> <map> [-cleanup] <merge indices>".
    const tilejoin2::Job job{first_path, second_path, map_path, cleanup,
                             std::vector<std::string>(input.arguments.begin() + (cleanup ? 1 : 0), input.arguments.end()),
                             {}, false};
    refusal = fuzz::refusal_of([&] { written = tilejoin2::run_job(job, files.input_files(), writer); });
  }
  require(refusal == expected_refusal, "refusal '" + refusal + "', expected '" + expected_refusal + "'");
  const std::vector<std::string> all_inputs{first_path, second_path, map_path};
  require(files.removed() == (cleanup && refusal.empty() ? all_inputs : std::vector<std::string>{}),
          "inputs are deleted, in order, exactly after a complete run with -cleanup");
  if (!writes) return 0;
  // A refusal after the pictures (-cleanup) leaves them written, but run_job returns no list.
  if (!refusal.empty()) {
    for (const auto& picture : writer.pictures()) written.push_back({picture.path, picture.rows.size()});
  }
  fuzz::require_pictures(writer, written, base_path, layers, merge_set, 16 * std::size_t{width_cells},
                         16 * std::size_t{height_cells}, atlas, reference::paint_whole_layer);
  return 0;
}

#ifdef TILEJOIN_LIBFUZZER
// Most mutations go to the map, whose few bytes steer the whole run; the atlases' pixels matter
// less.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return fuzz::mutate_pipeline_input(data, size, max_size, seed, {1, 6, 2, 2});
}
#endif
