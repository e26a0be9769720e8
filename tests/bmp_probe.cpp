// Reads one BMP file with read_bmp, refusing no depth, and prints one line:
//   width height bytes_per_pixel stride byte_size checksum
// where the checksum is the 64-bit FNV-1a hash of the byte_size pixel bytes, in hexadecimal.
// A file the reader refuses ends the program as it ends the programs: its message, exit status -1.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "tilekit/files/bmp_file.h"
#include "tilekit/base/text.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bmp_probe <file.bmp>\n", stderr);
    return 2;
  }
  std::unique_ptr<std::uint8_t[]> pixels;
  std::uint32_t byte_size = 0;
  std::int32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  try {
    tilekit::read_bmp(argv[1], pixels, byte_size, width, height, bytes_per_pixel, stride, 0);
  } catch (const tilekit::Failure& failure) {
    std::fputs(failure.what(), stderr);
    return -1;
  }
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::uint32_t i = 0; i < byte_size; ++i) hash = (hash ^ pixels[i]) * 0x100000001b3u;
  std::printf("%d %u %u %u %u %016llx\n", width, height, bytes_per_pixel, stride, byte_size,
              static_cast<unsigned long long>(hash));
  return 0;
}
