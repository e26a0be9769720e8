// write_floor: the least work a run that writes pictures has to do, as the benchmark's yardstick.
//
//   write_floor [--bare|--single] <directory> <files> <canvas bytes> [name prefix]
//
// Allocates a canvas, then for each file fills the whole canvas with memcpy from a prepared
// buffer of 1 MiB (what painting costs at best) and writes a 54-byte header and the canvas in
// 1 MiB writes to <directory>/<name prefix><n>.bmp (prefix "floor-"). No checks, no row order, no
// clearing. With --bare there is no canvas: each file is the header and the prepared buffer
// written again and again up to the canvas size, the floor of a writer that paints into one
// reused band (several writers at once are told apart by their prefixes). With --single each
// file is one open, one write of the header and the canvas from one buffer prepared once, and
// one close: the floor of many small pictures. It is linked like the programs, so that its
// start-up costs the same.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t piece_bytes = std::size_t{1} << 20;

bool write_all(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, std::min(count, piece_bytes));
    if (n <= 0) return false;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `count` bytes, `source` (of `source_bytes`) again and again.
bool write_repeated(int fd, const std::uint8_t* source, std::size_t source_bytes, std::size_t count) {
  for (std::size_t done = 0; done < count; done += source_bytes) {
    if (!write_all(fd, source, std::min(source_bytes, count - done))) return false;
  }
  return true;
}

// Writes each file as one write of `bytes` (header and canvas).
int write_single(const std::string& dir, unsigned long files, const std::string& prefix, std::size_t canvas_bytes) {
  const std::size_t bytes = 54 + canvas_bytes;
  auto file = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  for (std::size_t i = 0; i < bytes; ++i) file[i] = static_cast<std::uint8_t>(i * 7 + 1);
  file[0] = 'B';
  file[1] = 'M';
  for (unsigned long n = 0; n < files; ++n) {
    const std::string path = dir + "/" + prefix + std::to_string(n) + ".bmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, file.get(), bytes) != static_cast<ssize_t>(bytes) || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
  const bool single = argc > 1 && std::strcmp(argv[1], "--single") == 0;
  if (bare || single) {
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) {
    std::fputs("usage: write_floor [--bare|--single] <directory> <files> <canvas bytes> [name prefix]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long files = std::strtoul(argv[2], nullptr, 10);
  const std::size_t canvas_bytes = std::strtoull(argv[3], nullptr, 10);
  const std::string prefix = argc == 5 ? argv[4] : "floor-";
  if (single) return write_single(dir, files, prefix, canvas_bytes);

  // The prepared buffer: one write piece, or the whole canvas when that is smaller.
  const std::size_t source_bytes = std::min(piece_bytes, canvas_bytes);
  auto source = std::make_unique_for_overwrite<std::uint8_t[]>(source_bytes);
  for (std::size_t i = 0; i < source_bytes; ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto canvas = std::make_unique_for_overwrite<std::uint8_t[]>(bare ? 0 : canvas_bytes);
  std::uint8_t header[54] = {'B', 'M'};

  for (unsigned long n = 0; n < files; ++n) {
    if (!bare) {
      for (std::size_t done = 0; done < canvas_bytes; done += source_bytes) {
        std::memcpy(canvas.get() + done, source.get(), std::min(source_bytes, canvas_bytes - done));
      }
    }
    const std::string path = dir + "/" + prefix + std::to_string(n) + ".bmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write_all(fd, header, sizeof header) &&
                         (bare ? write_repeated(fd, source.get(), source_bytes, canvas_bytes)
                               : write_all(fd, canvas.get(), canvas_bytes));
    if (!written || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
