// tilebatch on standard error: the count of maps while they are found, the messages of failed
// maps, the progress bar on a terminal or progress lines into a log, and the closing summary
// (with -q only the messages and the notes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

// The time left of a batch whose jobs have run for `seconds`, from the maps that ran (converted
// or failed) and not those found up to date, which take no time and would make a resumed run
// look fast; none before a map has run. Its rate is maps_per_second.
std::optional<double> seconds_left(const Tally& tally, double seconds);
double maps_per_second(const Tally& tally, double seconds);

// The progress line for a tally after `seconds` of the jobs, as drawn on a terminal of `columns`
// columns: the bar, the maps done of all, the failed ones when there are any, the pictures, the
// bytes, their rate and the time left.
std::string progress_line(const Tally& tally, double seconds, std::size_t columns);

// The progress line written into a log (standard error no terminal), one a progress_interval:
// "tilebatch: 1200 of 5000 maps, 3 failed, 40.0 maps/s, 1:35 left" ("? left" before a map has
// run).
std::string progress_log_line(const Tally& tally, double seconds);

// The time between progress lines into a log: 30 s, or `setting` (TILEBATCH_PROGRESS_SECONDS,
// meant for tests) when it is a decimal number of seconds from 0.001 to 86400 ("0.25").
std::chrono::milliseconds progress_interval(const char* setting);

// "tilebatch: looking: 12 maps", the line shown in place on a terminal while the jobs are found.
std::string looking_line(std::uint64_t maps);

// "tilebatch: found 100000 maps in 2.3 s", the line after a search that took more than a second.
std::string found_line(std::uint64_t maps, double seconds);

// The closing summary: maps converted, up to date (skipped), failed, interrupted; pictures,
// bytes, wall time; then passed_over_text; then the message of every failed map, one a line.
std::string summary_text(const Tally& tally, double seconds, const std::vector<std::string>& failures,
                         const PassedOver& passed = {});

// The refusal of a failed job as tilebatch prints it: `message` (the programs' line) when it begins
// with one of the job's own paths (its map, a partner file, or one of the pictures it would
// write in `format`) followed by ": ", else the map's path and ": " before it, so that every
// failure line names its map first.
std::string failure_line(const std::string& message, const Job& job, Format format);

// What is shown while the jobs are found: on a terminal, looking_line redrawn in place as maps
// are found (after the first 0.2 s, at most ten times a second; on Windows only where the
// console's escape sequences can be turned on), erased when done; then found_line when the search
// took more than a second. Nothing with -q.
class Search {
 public:
  // The clock of the run starts here.
  Search(bool quiet, bool terminal);
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // The maps found so far.
  void found(std::uint64_t maps);
  // The search is over, with `maps` jobs found.
  void done(std::uint64_t maps);
  std::chrono::steady_clock::time_point started() const { return start_; }

 private:
  void erase();

  const bool quiet_;
  bool terminal_;  // off too where the line could not be redrawn in place
#ifdef _WIN32
  unsigned long console_mode_ = 0;
  bool mode_changed_ = false;
#endif
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_draw_;
  bool drawn_ = false;
};

// How a batch shows its progress.
enum class Progress {
  none,   // -q: no summary either; each failed map's message only as it fails
  bar,    // standard error is a terminal
  lines,  // into a log: progress_log_line every progress_interval
};

class Console {
 public:
  // Shows `progress`: the bar on Windows only where the console's escape sequences can be turned
  // on, its mode put back in close. The summary's time counts from `started` (the start of the
  // search for the jobs); the rate and the time left from now, as the jobs start.
  Console(Progress progress, std::uint64_t jobs, std::chrono::steady_clock::time_point started);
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
  // Writes the progress line into the log when one is due (Progress::lines); returns when the next
  // one is due, time_point::max() when none will be. Called by the thread that waits for the
  // jobs, so that a log costs no thread of its own.
  std::chrono::steady_clock::time_point write_due_line();
  // Stops the bar and prints the summary (none with Progress::none); returns the tally.
  Tally close();

 private:
  void draw_locked();
  void erase_locked();

  bool progress_;  // the bar; off too when no thread could be started to draw it
  const bool lines_;
  const bool quiet_;  // no summary
#ifdef _WIN32
  unsigned long console_mode_ = 0;  // of standard error before the bar, restored after it
#endif
  const std::chrono::steady_clock::time_point started_;  // the search's start, for the summary
  const std::chrono::steady_clock::time_point start_;    // the jobs' start
  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_line_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  bool drawn_ = false;
  Tally tally_;
  std::uint64_t bytes_in_flight_ = 0;  // of pictures of maps not yet finished
  std::vector<std::string> failures_;
  PassedOver passed_;
  std::jthread painter_;
};

// True when standard error is a terminal.
bool error_stream_is_terminal();

}  // namespace tilebatch
