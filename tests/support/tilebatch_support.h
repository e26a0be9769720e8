// Shared helpers of the tilebatch tests: running the built tilebatch and reading its report, whose
// lines are JSON (nlohmann-json). Built only where tilebatch is.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

// Runs the built tilebatch with `args` (its mode first) in directory `cwd`.
RunResult tilebatch(const std::vector<std::string>& args, const fs::path& cwd);

// The map lines of a report parsed as JSON (its plan and end lines left out), with a test failure
// for each line that is not JSON (left out of the result).
std::vector<nlohmann::json> json_lines(const std::string& text);

}  // namespace testing_support
