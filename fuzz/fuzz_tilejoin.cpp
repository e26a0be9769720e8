// Fuzz target: a layer table and an atlas through the whole tilejoin run, up to the written
// pictures.
//
// Input (fuzz_support.h): merge index texts, then the layer table, then the atlas BMP. The run
// reads both from memory. A run that is to write pictures is the program's job (run_job, its
// arguments taken as run does) with a writer that keeps them in memory; every other goes through
// the command line (run), which then must write nothing into the scratch directory that holds the
// inputs' paths. Checks: the run refuses exactly what the program's rules refuse, in the program's
// order and with its message; a complete run writes exactly the pictures its merge indices ask
// for, in writing order, each equal to a per-pixel reference painting.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "layer_table.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace {

using fuzz::require;
using tilekit::TileLayer;

std::uint32_t field_u16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }

// decode_layer_table, checked against the format stated directly: a 16-byte header whose first
// field counts the 16-byte records after it, each with cells offset (u32) at byte 4 and x, y,
// width, height (u16) at bytes 8 to 15; the cells of a layer that will be painted lie in the file.
bool decode_table(const std::string& path, tilekit::Bytes table, const tilekit::MergeSet& merge_set,
                  std::vector<TileLayer>& layers, std::string& refusal) {
  bool decoded = true;
  try {
    tilejoin::decode_layer_table(path, table, merge_set, layers);
  } catch (const tilekit::Failure& failure) {
    decoded = false;
    refusal = failure.what();
  }
  const std::size_t count = table.size() < 2 ? 0 : field_u16(table.data());
  bool valid = table.size() >= 16 + 16 * count;
  for (std::size_t k = 0; valid && k < count; ++k) {
    const std::uint8_t* record = table.data() + 16 + 16 * k;
    const std::uint64_t cell_bytes = 2 * std::uint64_t{field_u16(record + 12)} * field_u16(record + 14);
    if (cell_bytes != 0 && tilekit::will_paint(merge_set, static_cast<std::uint32_t>(k))) {
      valid = field_u16(record + 4) + (std::uint64_t{field_u16(record + 6)} << 16) + cell_bytes <= table.size();
    }
  }
  require(decoded == valid, "a layer table is refused exactly when it does not hold its records or painted cells");
  if (!decoded) return false;
  require(layers.size() == count, "one layer per record");
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* record = table.data() + 16 + 16 * k;
    const TileLayer& layer = layers[k];
    require(layer.x == field_u16(record + 8) && layer.y == field_u16(record + 10) &&
                layer.width == field_u16(record + 12) && layer.height == field_u16(record + 14),
            "a layer's position and size are its record's");
    if (layer.width != 0 && layer.height != 0 && tilekit::will_paint(merge_set, static_cast<std::uint32_t>(k))) {
      require(layer.cells == table.data() + field_u16(record + 4) + (std::size_t{field_u16(record + 6)} << 16),
              "a layer's cells start at its cells offset");
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::PipelineInput input = fuzz::split_input(data, size, 2);
  const tilekit::Bytes table = input.files[0];
  const tilekit::Bytes atlas_file = input.files[1];
  const std::string directory = fuzz::scratch_directory().string();
  const std::string atlas_path = directory + "/atlas.bmp";
  const std::string table_path = directory + "/atlas.map";
  const tilekit::MergeSet merge_set = tilekit::build_merge_set(input.arguments);

  // What the run must do, step by step in the program's order.
  std::vector<TileLayer> layers;
  std::string expected_refusal;
  std::uint32_t width_cells = 0;
  std::uint32_t height_cells = 0;
  fuzz::ReferenceAtlas atlas;
  if (decode_table(table_path, table, merge_set, layers, expected_refusal) &&
      fuzz::measure(table_path, layers, tilejoin::cell_step, width_cells, height_cells, expected_refusal)) {
    const std::uint64_t canvas_bytes = std::uint64_t{4} * 900 * width_cells * height_cells;
    if (!fuzz::within_budget(layers, merge_set, canvas_bytes)) return 0;
    if (!fuzz::decode_reference_atlas(atlas_file, atlas)) {
      expected_refusal = fuzz::atlas_refusal(atlas_path, atlas_file);
    } else if (const std::string tile = fuzz::tile_refusal(layers, merge_set, atlas, 32); !tile.empty()) {
      expected_refusal = tilekit::format_string(
          "%s: Tile outside the atlas (%s; %s holds %llu x %llu pixels at %s per pixel)\n", table_path.c_str(),
          tile.c_str(), atlas_path.c_str(), static_cast<unsigned long long>(atlas.width),
          static_cast<unsigned long long>(atlas.height), fuzz::bytes_text(atlas.depth).c_str());
    }
  }

  fuzz::MemoryFiles files;
  files.add(table_path, table);
  files.add(atlas_path, atlas_file);
  const std::string base_path = directory + "/atlas";
  const bool writes =
      expected_refusal.empty() &&
      !fuzz::expected_pictures(base_path, static_cast<std::uint32_t>(layers.size()), merge_set).empty();
  if (!writes) {
    std::vector<std::string> args{"tilejoin", atlas_path, table_path};
    args.insert(args.end(), input.arguments.begin(), input.arguments.end());
    const std::string refusal = fuzz::run_program(tilejoin::run, args, files.input_files());
    require(refusal == expected_refusal, "refusal '" + refusal + "', expected '" + expected_refusal + "'");
    require(files.removed().empty(), "tilejoin deletes no input");
    require(fuzz::scratch_is_empty(), "a run that is to write no picture leaves no file");
    return 0;
  }
  // The job of the command line "tilejoin <atlas> <table> <merge indices>".
  const tilejoin::Job job{atlas_path, table_path, input.arguments, {}, false};
  static fuzz::MemoryPictureWriter writer;
  writer.clear();
  writer.set_pictures_at_once(fuzz::pictures_at_once(size));
  std::vector<tilekit::WrittenPicture> written;
  const std::string refusal = fuzz::refusal_of([&] { written = tilejoin::run_job(job, files.input_files(), writer); });
  require(refusal.empty(), "refusal '" + refusal + "', expected none");
  require(files.removed().empty(), "tilejoin deletes no input");
  fuzz::require_pictures(writer, written, base_path, layers, merge_set, 30 * std::size_t{width_cells},
                         30 * std::size_t{height_cells}, atlas, reference::paint_bordered_layer);
  return 0;
}

#ifdef TILEJOIN_LIBFUZZER
// Most mutations go to the map, whose few bytes steer the whole run; the atlases' pixels matter
// less.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return fuzz::mutate_pipeline_input(data, size, max_size, seed, {1, 6, 2});
}
#endif
