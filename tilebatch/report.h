// tilebatch's report: one JSON object per map, one line each, written with one call as the map
// finishes, so that a killed run leaves a valid report of what was done.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tilebatch {

// passed_over: a file that fits the naming rule of maps but is no job (none of its partner files
// is there); the report has it, the counts of maps do not.
enum class Outcome { converted, up_to_date, failed, interrupted, passed_over };

// What became of one map.
struct MapResult {
  std::string map;
  std::vector<std::string> inputs;
  Outcome outcome = Outcome::converted;
  std::string message;  // the refusal line without its newline; empty for none
  std::vector<std::string> pictures;
  std::uint64_t bytes = 0;
  double seconds = 0;
  // The notes on the map's own atlases (an atlas of fewer than 24 bits), each without its newline.
  std::vector<std::string> notes;
  // The refusal as printed on standard error (failure_line in console.h); empty for none. The
  // report keeps `message`, the programs' own line.
  std::string shown_message;
};

// The report line of a result, newline included. Names that are not UTF-8 get U+FFFD in place of
// each bad byte sequence.
std::string report_line(const MapResult& result);

class Report {
 public:
  // Opens and truncates the report file; an empty path writes nothing. Returns false with the
  // message when it cannot be opened.
  bool open(const std::string& path, std::string& error);
  ~Report();
  // Writes the result's line with one write call; several threads may call it at once. A write
  // failure is kept (the first one) for failure().
  void add(const MapResult& result);
  // The first write failure's message line, or empty.
  std::string failure() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  std::string failure_;
};

}  // namespace tilebatch
