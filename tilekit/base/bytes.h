// Little-endian fields in byte buffers, read and written through bounds-checked helpers.
//
// The decoders of every file format read each field with u16_at or u32_at: their own range checks
// come first and give the refusal messages, and a field that those checks did not cover throws
// instead of being read from outside the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace tilekit {

using Bytes = std::span<const std::uint8_t>;

// True when bytes[offset, offset + count) lies inside the buffer; never overflows.
inline bool holds(Bytes bytes, std::uint64_t offset, std::uint64_t count) {
  return offset <= bytes.size() && count <= bytes.size() - offset;
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store_u16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t value) {
  store_u16(p, value);
  store_u16(p + 2, value >> 16);
}

// The field at `offset`, which the decoder's range checks have found inside the buffer. A field
// outside it is the decoder's mistake, not the file's: std::out_of_range, and nothing is read.
inline std::uint16_t u16_at(Bytes bytes, std::uint64_t offset) {
  if (!holds(bytes, offset, 2)) throw std::out_of_range("16-bit field outside the buffer");
  return load_u16(bytes.data() + offset);
}

inline std::uint32_t u32_at(Bytes bytes, std::uint64_t offset) {
  if (!holds(bytes, offset, 4)) throw std::out_of_range("32-bit field outside the buffer");
  return load_u32(bytes.data() + offset);
}

// Reads a field at `offset` when the buffer holds it; false otherwise.
inline bool read_u16(Bytes bytes, std::uint64_t offset, std::uint16_t& value) {
  if (!holds(bytes, offset, 2)) return false;
  value = u16_at(bytes, offset);
  return true;
}

inline bool read_u32(Bytes bytes, std::uint64_t offset, std::uint32_t& value) {
  if (!holds(bytes, offset, 4)) return false;
  value = u32_at(bytes, offset);
  return true;
}

}  // namespace tilekit
