// The checksums of a PNG file: CRC-32 of each chunk, Adler-32 of the zlib stream's data. From
// libdeflate where the build has it (carry-less multiplication and vector sums, chosen for the
// processor at run time: several times zlib's speed), else from zlib; the values are the same.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef TILEBATCH_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace tilebatch {

// `crc` 0 to start; the CRC-32 of what came before to go on.
inline std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
#ifdef TILEBATCH_LIBDEFLATE
  return libdeflate_crc32(crc, data, count);
#else
  return static_cast<std::uint32_t>(crc32_z(crc, data, count));
#endif
}

// `adler` 1 to start.
inline std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* data, std::size_t count) {
#ifdef TILEBATCH_LIBDEFLATE
  return libdeflate_adler32(adler, data, count);
#else
  return static_cast<std::uint32_t>(adler32_z(adler, data, count));
#endif
}

}  // namespace tilebatch
