// The band clip of the painters.
#include "tilekit/render/painting.h"

#include <algorithm>

namespace tilekit {

RowRange rows_in_band(const PaintStep& step, std::size_t layer_row, std::size_t row_count) {
  return {std::max<std::size_t>(layer_row, step.first_row),
          std::min<std::size_t>(layer_row + row_count, std::size_t{step.first_row} + step.row_count)};
}

}  // namespace tilekit
