// tilebatch on standard error: the messages of failed maps, the progress bar on a terminal, and
// the closing summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs.h"
#include "report.h"

namespace tilebatch {

// Counts of a batch so far.
struct Tally {
  std::uint64_t jobs = 0;  // all maps of the batch
  std::uint64_t converted = 0;
  std::uint64_t up_to_date = 0;
  std::uint64_t failed = 0;
  std::uint64_t interrupted = 0;
  std::uint64_t pictures = 0;
  std::uint64_t bytes = 0;
  std::uint64_t done() const { return converted + up_to_date + failed + interrupted; }
};

// The names of files passed over that the summary shows, at most.
inline constexpr std::size_t passed_over_names_shown = 5;

// What the command line held besides the jobs, for the summary.
struct PassedOver {
  std::uint64_t no_partners = 0;               // files that fit the naming rule, without partner files
  std::vector<std::string> no_partner_names;   // the first passed_over_names_shown of them
  std::uint64_t picture_names = 0;             // file arguments named like pictures
  std::uint64_t arguments_not_found = 0;
  std::uint64_t jobs_elsewhere = 0;            // with --shard: jobs of the other shares when this one has none
  std::uint32_t share = 0;                     // that share (from 1) and the count of shares
  std::uint32_t shares = 0;
};

// The summary's lines about what the command line held besides the jobs: one a kind, each only
// when there is any.
std::string passed_over_text(const PassedOver& passed);

// "1.5 MiB": bytes in binary units, one decimal from KiB on.
std::string size_text(double bytes);

// The progress line for a tally after `seconds`, as drawn on a terminal of `columns` columns.
std::string progress_line(const Tally& tally, double seconds, std::size_t columns);

// The closing summary: maps converted, up to date (skipped), failed, interrupted; pictures,
// bytes, wall time; then passed_over_text; then the message of every failed map, one a line.
std::string summary_text(const Tally& tally, double seconds, const std::vector<std::string>& failures,
                         const PassedOver& passed = {});

// The refusal of a failed job as tilebatch prints it: `message` (the programs' line) when it begins
// with one of the job's own paths (its map, a partner file, or one of the pictures it would
// write in `format`) followed by ": ", else the map's path and ": " before it, so that every
// failure line names its map first.
std::string failure_line(const std::string& message, const Job& job, Format format);

class Console {
 public:
  // Draws the progress bar when `progress` (standard error is a terminal and not -q); on Windows
  // only where the console's escape sequences can be turned on, its mode put back in close.
  Console(bool progress, std::uint64_t jobs);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Counts a finished map and prints a failed map's message at once.
  void finished(const MapResult& result);
  // Prints a note (one line) at once, also with -q.
  void note(const std::string& line);
  // A picture written, for the bar.
  void picture_written(std::uint64_t bytes);
  // What the summary tells besides the maps.
  void set_passed_over(const PassedOver& passed);
  // Stops the bar and prints the summary; returns the tally.
  Tally close();

 private:
  void draw_locked();
  void erase_locked();

  bool progress_;  // off too when no thread could be started to draw it
#ifdef _WIN32
  unsigned long console_mode_ = 0;  // of standard error before the bar, restored after it
#endif
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  bool drawn_ = false;
  Tally tally_;
  std::uint64_t bytes_in_flight_ = 0;  // of pictures of maps not yet finished
  std::vector<std::string> failures_;
  PassedOver passed_;
  std::thread painter_;
};

// True when standard error is a terminal.
bool error_stream_is_terminal();

}  // namespace tilebatch
