// Shared helpers of the tilebatch tests.
#include "tilebatch_support.h"

#include <gtest/gtest.h>

namespace testing_support {

RunResult tilebatch(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(TILEBATCH_EXE, args, cwd);
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : lines_of(text)) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    const bool plan_or_end =
        parsed.is_object() && parsed.size() == 1 && (parsed.contains("plan") || parsed.contains("end"));
    if (parsed.is_discarded() || plan_or_end) continue;
    lines.push_back(parsed);
  }
  return lines;
}

}  // namespace testing_support
