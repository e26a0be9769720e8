// The small PNG files of a build without zlib: none.
#include "png_small.h"

namespace tilebatch {

std::vector<std::uint8_t> png_of_rgba(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) { return {}; }

std::string read_png_rows(const std::string&, const std::function<void(std::uint32_t, std::uint32_t)>&,
                          const std::function<void(std::uint32_t, std::uint32_t, const std::uint8_t*)>&) {
  return "this build has no zlib";
}

}  // namespace tilebatch
