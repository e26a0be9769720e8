// The layer loop shared by both programs.
#include "tilekit/layers.h"

#include <cstring>

#include "tilekit/files.h"

namespace tilekit {

MergeSet build_merge_set(const std::vector<std::string>& texts) {
  MergeSet merge_set;
  for (const std::string& text : texts) merge_set.insert(static_cast<std::uint32_t>(parse_number(text.c_str())));
  return merge_set;
}

void write_layer_groups(std::uint32_t layer_count, MergeSet& merge_set, const std::string& base_name,
                        std::uint8_t* canvas, std::uint32_t canvas_byte_size, std::uint32_t width,
                        std::uint32_t height, const std::function<void(std::uint32_t)>& paint) {
  // Decided once: the set may empty while the loop runs, and later layers stay unselected.
  const bool selecting = !merge_set.empty();
  std::string name = base_name;
  for (std::uint32_t i = 0; i < layer_count; ++i) {
    if (selecting && merge_set.count(i) == 0) continue;
    paint(i);
    name += format_string("+%03d", static_cast<int>(i));
    merge_set.erase(i);
    if (merge_set.empty() || i == layer_count - 1) {
      write_bmp(name + ".bmp", canvas, canvas_byte_size, width, height, 4, bmp_reverse_rows);
      name = base_name;
      if (canvas_byte_size != 0) std::memset(canvas, 0, canvas_byte_size);
    }
  }
}

}  // namespace tilekit
