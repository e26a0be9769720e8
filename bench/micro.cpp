// Microbenchmarks: the two painters and the BMP writers, each in canvas bytes per second beside
// memcpy of the same number of bytes.
//
// Painters paint one full layer (no empty cell) of tilejoin's 1024 x 1024 atlas at 200 x 200
// cells (6000 x 6000 pixels), or of tilejoin2's stacked 256 x 1024 atlas at 400 x 400 cells
// (6400 x 6400 pixels), at 4, 3, 2 and 1 bytes per atlas pixel: into a whole canvas, and band by
// band into one band buffer as the programs do. The writers write a 6000 x 6000 picture into the
// current directory: write_bmp from a canvas, write_bmp_bands from one band, and a plain write of
// the same bytes from a buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "grid_map.h"
#include "layer_table.h"
#include "mix_bits.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

namespace {

// A top-down atlas of hashed pixels.
tilekit::Atlas make_atlas(std::uint32_t width, std::uint32_t height, std::uint32_t depth) {
  tilekit::Atlas atlas;
  atlas.width = width;
  atlas.height = height;
  atlas.bytes_per_pixel = depth;
  atlas.stride = (width * depth + 3) & ~3U;
  atlas.byte_size = std::uint64_t{atlas.stride} * height;
  atlas.pixels = std::make_unique<std::uint8_t[]>(atlas.byte_size + tilekit::bmp_spare_bytes);
  for (std::uint64_t i = 0; i < atlas.byte_size; ++i) {
    atlas.pixels[i] = static_cast<std::uint8_t>(mix_bits(static_cast<std::uint32_t>(i)));
  }
  return atlas;
}

// Cells of a size x size layer naming hashed tiles of a columns x rows atlas; none is empty.
std::vector<std::uint8_t> make_cells(std::uint32_t size, std::uint32_t columns, std::uint32_t rows) {
  std::vector<std::uint8_t> cells(2 * std::size_t{size} * size);
  for (std::size_t n = 0; n < cells.size() / 2; ++n) {
    const std::uint32_t h = mix_bits(static_cast<std::uint32_t>(n) + 99);
    cells[2 * n] = static_cast<std::uint8_t>(h % columns);
    cells[2 * n + 1] = static_cast<std::uint8_t>((h >> 8) % rows);
  }
  return cells;
}

// A canvas whose pages are all touched, as after the first picture of a run.
std::vector<std::uint8_t> make_canvas(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 1); }

constexpr std::uint32_t bordered_cells = 200;                      // tilejoin: 6000 x 6000 pixels
constexpr std::uint32_t bordered_width = bordered_cells * tilejoin::cell_step;
constexpr std::uint32_t grid_cells = 400;                          // tilejoin2: 6400 x 6400 pixels
constexpr std::uint32_t grid_width = grid_cells * tilejoin2::tile_size;

void BM_memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> source(bytes, 2);
  std::vector<std::uint8_t> target = make_canvas(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_memcpy)
    ->Arg(std::int64_t{bordered_width} * bordered_width * 4)
    ->Arg(std::int64_t{grid_width} * grid_width * 4)
    ->Unit(benchmark::kMillisecond);

// Paints `layer` whole into `canvas`, or band by band into the first band_bytes of it.
template <typename Paint>
void paint_layer(std::vector<std::uint8_t>& canvas, std::uint32_t width, std::uint32_t height, bool banded,
                 const Paint& paint) {
  if (!banded) {
    paint(canvas.data(), tilekit::PaintStep{});
    return;
  }
  const std::uint32_t band_rows = static_cast<std::uint32_t>(tilekit::band_bytes / (std::size_t{width} * 4));
  for (std::uint32_t first = 0; first < height; first += band_rows) {
    tilekit::PaintStep step;
    step.first_row = first;
    step.row_count = std::min(band_rows, height - first);
    paint(canvas.data(), step);
  }
}

void BM_paint_bordered_layer(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  const tilekit::Atlas atlas = make_atlas(1024, 1024, depth);
  const std::vector<std::uint8_t> cells = make_cells(bordered_cells, 32, 32);
  const tilekit::TileLayer layer{0, 0, bordered_cells, bordered_cells, cells.data()};
  std::vector<std::uint8_t> canvas = make_canvas(std::size_t{bordered_width} * bordered_width * 4);
  for (auto _ : state) {
    paint_layer(canvas, bordered_width, bordered_width, state.range(1) != 0,
                [&](std::uint8_t* rows, const tilekit::PaintStep& step) {
                  tilejoin::paint_bordered_layer(layer, atlas, rows, bordered_width, step);
                });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canvas.size()));
}
BENCHMARK(BM_paint_bordered_layer)
    ->ArgNames({"depth", "banded"})
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_paint_grid_layer(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  const tilekit::Atlas atlas = make_atlas(256, 1024, depth);
  const std::vector<std::uint8_t> cells = make_cells(grid_cells, 16, 64);
  const tilekit::TileLayer layer{0, 0, grid_cells, grid_cells, cells.data()};
  std::vector<std::uint8_t> canvas = make_canvas(std::size_t{grid_width} * grid_width * 4);
  for (auto _ : state) {
    paint_layer(canvas, grid_width, grid_width, state.range(1) != 0,
                [&](std::uint8_t* rows, const tilekit::PaintStep& step) {
                  tilejoin2::paint_grid_layer(layer, atlas, rows, grid_width, step);
                });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canvas.size()));
}
BENCHMARK(BM_paint_grid_layer)
    ->ArgNames({"depth", "banded"})
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

constexpr const char* picture_path = "micro-picture.bmp";

void BM_write_bmp(benchmark::State& state) {
  const std::vector<std::uint8_t> canvas = make_canvas(std::size_t{bordered_width} * bordered_width * 4);
  for (auto _ : state) {
    tilekit::write_bmp(picture_path, canvas.data(), static_cast<std::uint32_t>(canvas.size()), bordered_width,
                       bordered_width, 4, tilekit::bmp_reverse_rows);
    state.PauseTiming();
    std::remove(picture_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canvas.size() + 54));
}
BENCHMARK(BM_write_bmp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_bmp_bands(benchmark::State& state) {
  const std::uint32_t band_rows = static_cast<std::uint32_t>(tilekit::band_bytes / (std::size_t{bordered_width} * 4));
  std::vector<std::uint8_t> band = make_canvas(std::size_t{band_rows} * bordered_width * 4);
  for (auto _ : state) {
    tilekit::write_bmp_bands(picture_path, bordered_width, bordered_width, band, [](std::uint32_t, std::uint32_t) {});
    state.PauseTiming();
    std::remove(picture_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{bordered_width} * bordered_width * 4 + 54));
}
BENCHMARK(BM_write_bmp_bands)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in 1 MiB writes from the buffer as it is: what the writers are measured against.
void BM_write_plain(benchmark::State& state) {
  const std::vector<std::uint8_t> canvas = make_canvas(std::size_t{bordered_width} * bordered_width * 4 + 54);
  constexpr std::size_t piece = std::size_t{1} << 20;
  for (auto _ : state) {
    const int fd = ::open(picture_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; fd >= 0 && done < canvas.size();) {
      const ssize_t n = ::write(fd, canvas.data() + done, std::min(piece, canvas.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd < 0 || ::close(fd) != 0) state.SkipWithError("cannot write the picture");
    state.PauseTiming();
    std::remove(picture_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canvas.size()));
}
BENCHMARK(BM_write_plain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
