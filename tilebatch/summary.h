// tilebatch summary: one summary of the reports of a split's shares, and what does not add up
// (shares without a report or with none complete, plans that differ, a data set that changed
// while the split ran).
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace tilebatch {

// The longest line a report may hold; a longer one makes the file no report.
inline constexpr std::size_t max_report_line = std::size_t{1} << 20;

// Reads the reports and prints their summary on standard output; with `failed_only` the -n lines
// of the failed and interrupted jobs of the reports counted there instead, and the summary on
// standard error. Returns the exit status: 0 when every share is there and complete, the plans
// agree and no map failed; 1 otherwise; usage_status when a file cannot be read or is no report
// (its message printed, nothing else).
int run_summary(const std::vector<std::string>& reports, bool failed_only);

// The map lines of the reports that the summary counts (each share's newest complete report,
// else its newest one), in their order, with the paths' own bytes where the lines keep them.
// False with the message when a file cannot be read or is no report.
bool read_counted_maps(const std::vector<std::string>& reports, std::vector<MapResult>& maps, std::string& error);

}  // namespace tilebatch
