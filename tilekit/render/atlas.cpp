// Atlas reading and the tile check.
#include "tilekit/render/atlas.h"

#include <cstring>
#include <span>

#include "tilekit/base/text.h"

namespace tilekit {

namespace {

// The rows of the sources, stacked in their order into one atlas of the first one's width and
// depth; each source's rows are read into their place and turned top-down there.
Atlas stack(std::span<const BmpSource* const> sources) {
  // The first pass only adds up sizes, so that the second can read every source into one buffer
  // that never has to grow.
  Atlas atlas;
  for (const BmpSource* source : sources) {
    atlas.byte_size += source->layout.byte_size;
    atlas.height += source->layout.height;
  }
  // The buffer starts uninitialised, as the rows overwrite it. The spare bytes receive no row and
  // are therefore cleared on their own.
  atlas.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(atlas.byte_size + bmp_spare_bytes);
  std::memset(atlas.pixels.get() + atlas.byte_size, 0, bmp_spare_bytes);
  std::uint8_t* rows = atlas.pixels.get();
  for (const BmpSource* source : sources) {
    const BmpLayout& layout = source->layout;
    source->read_rows(rows);
    // Each source is flipped within its own rows: the files may differ in row order, and flipping
    // the whole stack would also swap the sources.
    if (!layout.top_down) flip_rows(rows, layout.stride, layout.height);
    rows += layout.byte_size;
  }
  // At least one source is required here. Only heights and byte sizes are summed, so the sources
  // must share the first one's width, depth and stride.
  atlas.width = sources[0]->layout.width;
  atlas.bytes_per_pixel = sources[0]->layout.bytes_per_pixel;
  atlas.stride = sources[0]->layout.stride;
  return atlas;
}

}  // namespace

Atlas load_atlas(const BmpSource& source) {
  const BmpSource* const sources[] = {&source};
  return stack(sources);
}

Atlas stack_atlases(const BmpSource& first, const BmpSource& second) {
  const BmpSource* const sources[] = {&first, &second};
  return stack(sources);
}

Atlas read_atlas(const std::string& path) { return load_atlas(open_bmp(path, 0)); }

Atlas decode_atlas(const std::string& path, Bytes file) { return load_atlas(bmp_in_memory(path, file, 0)); }

const InputFiles& disk_files() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const InputFiles files{
      [](const std::string& path, std::vector<std::uint8_t>& bytes) { return read_whole_file(path, bytes); },
      [](const std::string& path) { return open_bmp(path, 0); },
      [](const std::string& path, const InputOrigin& origin) { remove_input(path, origin); }};
  return files;
}

bool atlas_has_alpha(const Atlas& atlas, std::initializer_list<const BmpLayout*> files) {
  if (atlas.bytes_per_pixel != 4) return false;
  for (const BmpLayout* file : files) {
    // A mask in one header settles the answer without a scan of the pixels.
    if (file->alpha_mask != 0) return true;
  }
  for (std::uint64_t y = 0; y < atlas.height; ++y) {
    const std::uint8_t* row = atlas.pixels.get() + y * atlas.stride;
    for (std::uint32_t x = 0; x < atlas.width; ++x) {
      // The scan stops at the first non-zero fourth byte; only an atlas whose fourth bytes are all
      // zero is read to its end.
      if (row[std::size_t{x} * 4 + 3] != 0) return true;
    }
  }
  return false;
}

void require_tiles(const std::string& map_path, const std::vector<TileLayer>& layers, const MergeSet& merge_set,
                   std::uint32_t tile_pixels, const Atlas& atlas, const std::string& atlas_name) {
  // Tiles that fit: columns below columns_fit, rows below rows_fit (none without pixels).
  const std::uint64_t columns_fit = atlas.bytes_per_pixel == 0 ? 0 : std::uint64_t{atlas.width} / tile_pixels;
  // Division drops a partial tile at the edge: 100 pixels hold three tiles of 32, numbered 0 to 2.
  // tile_pixels must not be zero when the atlas has pixels.
  const std::uint64_t rows_fit = atlas.bytes_per_pixel == 0 ? 0 : atlas.height / tile_pixels;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const TileLayer& layer = layers[k];
    // Layers that will not be painted are passed over, so their cells may name tiles that the
    // atlas lacks.
    if (!has_cells(layer) || !will_paint(merge_set, static_cast<std::uint32_t>(k))) continue;
    const std::size_t count = std::size_t{layer.width} * layer.height;
    for (std::size_t n = 0; n < count; ++n) {
      // A cell is two bytes, tile column then tile row, and cells run row by row: in a layer 10
      // wide, n = 23 is column 3 of row 2.
      const std::uint8_t* cell = layer.cells + 2 * n;
      // The empty test comes first, since an empty cell's bytes name no tile and must not be
      // measured against the atlas.
      if (is_empty_cell(cell) || (cell[0] < columns_fit && cell[1] < rows_fit)) continue;
      const std::string reason = format_string("layer %zu, cell at column %zu, row %zu names tile column %u, row %u", k,
                                               n % layer.width, n / layer.width, cell[0], cell[1]);
      fail("%s: Tile outside the atlas (%s; %s holds %u x %llu pixels at %s per pixel)\n", map_path.c_str(),
           reason.c_str(), atlas_name.c_str(), atlas.width, static_cast<unsigned long long>(atlas.height),
           counted(atlas.bytes_per_pixel, "byte", "bytes").c_str());
    }
  }
}

}  // namespace tilekit
