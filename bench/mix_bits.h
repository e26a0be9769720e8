// A 32-bit integer hash for the benchmark's synthetic pixels and cells: cheap, deterministic and
// well spread.
#pragma once

#include <cstdint>

inline std::uint32_t mix_bits(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352dU;
  h ^= h >> 15;
  h *= 0x846ca68bU;
  h ^= h >> 16;
  return h;
}
