// Messages, progress bar and summary on standard error.
#include "console.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "tilekit/program/messages.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

#ifdef _WIN32
#include <io.h>
#include "tilekit/platform/windows_api.h"
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tilebatch {

using tilekit::format_string;

// Sizes below 1024 print as whole bytes. Larger ones are divided by 1024 until they fit a unit, so
// 1536 gives "1.5 KiB".
std::string size_text(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return format_string("%.0f B", bytes);
  int unit = -1;
  // The unit starts at -1 because the first division makes it KiB. The bound of 3 stops at TiB, so
  // larger sizes show as a big number of TiB rather than reading past the table.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  return format_string("%.1f %s", bytes, units[unit]);
}

namespace {

// Rounds to whole seconds before splitting, so the parts carry properly: 3599.6 becomes 3600 and
// prints "1:00:00", and 75 prints "1:15".
std::string duration_text(double seconds) {
  // Past a thousand years the text only says long: the cast below stays well within its type.
  const auto total = static_cast<long long>(std::min(seconds, 3.2e10) + 0.5);
  if (total >= 3600) return format_string("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return format_string("%lld:%02lld", total / 60, total % 60);
}

std::size_t terminal_columns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Left and Right are both inside the window, hence the + 1.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  struct winsize size {};
  // A terminal may report a width of 0 when it does not know its size; that falls through to the
  // 80 below.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

#ifdef _WIN32
// The bar is redrawn with escape sequences ("\r\x1b[K"), which a classic console shows as
// characters unless its virtual terminal processing is on. Turns it on for standard error; false
// where it cannot be (Windows before 10, a handle that is no console). `previous` receives the
// mode to restore.
bool turn_on_terminal_sequences(unsigned long& previous) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &mode) == 0) return false;
  previous = mode;
  // Already on: `previous` equals the current mode, so restoring it later changes nothing.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void restore_console_mode(unsigned long mode) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD now = 0;
  if (::GetConsoleMode(handle, &now) != 0 && now != mode) ::SetConsoleMode(handle, mode);
}
#endif

}  // namespace

bool error_stream_is_terminal() {
#ifdef _WIN32
  // On Windows this is true for any character device, not just a console, so
  // turn_on_terminal_sequences still has to ask for the console mode before anything is drawn.
  return ::_isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

// Counts just the maps that were worked on, converted or failed; those up to date would inflate
// the rate. 30 converted and 2 failed in 16 s give 2.0.
double maps_per_second(const Tally& tally, double seconds) {
  return seconds > 0 ? static_cast<double>(tally.converted + tally.failed) / seconds : 0;
}

// Takes the mean time of the maps that ran and charges it for each job left, as if all of them
// will need running. With 100 jobs, 40 done and 20 of those run in 10 s, it gives 10 / 20 * 60 =
// 30 s. Empty while no map has run, since there is no mean yet.
std::optional<double> seconds_left(const Tally& tally, double seconds) {
  const std::uint64_t done = tally.done();
  // Also keeps the unsigned subtraction below from wrapping when more is done than was announced.
  if (done >= tally.jobs) return done == tally.jobs ? std::optional<double>(0) : std::nullopt;
  const std::uint64_t ran = tally.converted + tally.failed;
  if (ran == 0) return std::nullopt;
  return seconds / static_cast<double>(ran) * static_cast<double>(tally.jobs - done);
}

std::string progress_line(const Tally& tally, double seconds, std::size_t columns) {
  const double rate = seconds > 0 ? static_cast<double>(tally.bytes) / seconds : 0;
  const std::uint64_t done = tally.done();
  const std::optional<double> left = seconds_left(tally, seconds);
  const std::string failed =
      tally.failed == 0 ? std::string() : format_string(", %llu failed", static_cast<unsigned long long>(tally.failed));
  const std::string text = format_string(
      " %llu/%llu maps%s, %s, %s, %s/s, %s left", static_cast<unsigned long long>(done),
      static_cast<unsigned long long>(tally.jobs), failed.c_str(),
      tilekit::counted(tally.pictures, "picture", "pictures").c_str(), size_text(static_cast<double>(tally.bytes)).c_str(),
      size_text(rate).c_str(), left ? duration_text(*left).c_str() : "?");
  // The bar takes what the text leaves of the line, 10 to 40 columns.
  const std::size_t room = columns > text.size() + 3 ? columns - text.size() - 3 : 0;
  // The 3 columns set aside are the two brackets and one left free at the end, so that the line
  // does not wrap. With 80 columns and a text of 50, the bar gets 27 and the line is 79 long.
  const std::size_t width = std::min<std::size_t>(room, 40);
  // Too narrow for a bar: the text alone, cut to leave the last column free.
  if (width < 10) return text.substr(0, columns > 1 ? columns - 1 : 0);
  // Multiplies before dividing to keep the fraction: 7 of 20 maps on a width of 30 fill 10.
  // Capping `done` at the jobs keeps `filled` within `width`, on which the subtraction below
  // relies; no jobs at all show a full bar.
  const std::size_t filled =
      tally.jobs == 0 ? width : static_cast<std::size_t>(width * std::min(done, tally.jobs) / tally.jobs);
  std::string line;
  line.reserve(width + 2 + text.size());
  line.push_back('[');
  line.append(filled, '#');
  line.append(width - filled, '-');
  line.push_back(']');
  line.append(text);
  return line;
}

std::string progress_log_line(const Tally& tally, double seconds) {
  const std::optional<double> left = seconds_left(tally, seconds);
  return format_string("tilebatch: %llu of %s, %llu failed, %.1f maps/s, %s left",
                       static_cast<unsigned long long>(tally.done()), tilekit::counted(tally.jobs, "map", "maps").c_str(),
                       static_cast<unsigned long long>(tally.failed), maps_per_second(tally, seconds),
                       left ? duration_text(*left).c_str() : "?");
}

// Reads seconds with an optional fraction: "2.5" gives 2500 ms and ".5" gives 500 ms. Anything
// else, such as a sign, a space, a unit, zero or more than a day, gives the usual 30 seconds
// instead of an error.
std::chrono::milliseconds progress_interval(const char* setting) {
  constexpr std::chrono::milliseconds usual{30000};
  // Decimal digits, a point and more of them: at most 5 before it (86400), 3 after it count.
  if (setting == nullptr || *setting == '\0') return usual;
  std::uint64_t whole = 0;
  std::uint64_t thousandths = 0;
  const char* at = setting;
  std::size_t digits = 0;
  for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
    // Tested before each further digit, so `whole` stays below a million and a very long number
    // cannot overflow. The exact limit is checked at the end.
    if (whole > 86400) return usual;
    whole = whole * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  if (*at == '.') {
    ++at;
    std::uint64_t scale = 100;
    for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
      // The scale runs 100, 10, 1 and then 0, so digits from the fourth on are accepted but add
      // nothing: "0.0005" counts as zero and gives the usual interval.
      thousandths += static_cast<std::uint64_t>(*at - '0') * scale;
      scale /= 10;
    }
  }
  // `digits` covers both sides of the point, so "5." and ".5" pass while a lone "." does not.
  if (*at != '\0' || digits == 0) return usual;
  const std::uint64_t milliseconds = whole * 1000 + thousandths;
  if (milliseconds == 0 || milliseconds > 86400 * 1000) return usual;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

std::string looking_line(std::uint64_t maps) {
  return "tilebatch: looking: " + tilekit::counted(maps, "map", "maps");
}

std::string found_line(std::uint64_t maps, double seconds) {
  return format_string("tilebatch: found %s in %.1f s", tilekit::counted(maps, "map", "maps").c_str(), seconds);
}

// Each kind that occurred gets its own line; the text is empty when nothing was passed over, so
// the summary can append it unconditionally.
std::string passed_over_text(const PassedOver& passed) {
  std::string text;
  if (passed.no_partners != 0) {
    text += format_string("tilebatch: %llu passed over (no partner files)",
                          static_cast<unsigned long long>(passed.no_partners));
    for (std::size_t i = 0; i < passed.no_partner_names.size() && i < passed_over_names_shown; ++i) {
      text += (i == 0 ? ": " : ", ") + passed.no_partner_names[i];
    }
    // Decided by the count, not by the list of names, so the dots appear even when the list holds
    // no more names than are shown.
    if (passed.no_partners > passed_over_names_shown) text += ", ...";
    text += "\n";
  }
  if (passed.picture_names != 0) {
    text += format_string("tilebatch: %llu passed over (named like pictures)\n",
                          static_cast<unsigned long long>(passed.picture_names));
  }
  if (passed.arguments_not_found != 0) {
    text += format_string("tilebatch: %s not found\n",
                          tilekit::counted(passed.arguments_not_found, "argument", "arguments").c_str());
  }
  if (passed.jobs_elsewhere != 0) {
    text += format_string("tilebatch: share %u of %u holds no job (the other shares hold %s)\n", passed.share,
                          passed.shares, tilekit::counted(passed.jobs_elsewhere, "job", "jobs").c_str());
  }
  return text;
}

// The totals come first, then what was passed over, then the failures repeated together, since
// their messages may have scrolled away during the run. Interrupted maps are mentioned only if
// there are some.
std::string summary_text(const Tally& tally, double seconds, const std::vector<std::string>& failures,
                         const PassedOver& passed) {
  std::string text = format_string(
      "tilebatch: %s converted, %llu up to date, %llu failed", tilekit::counted(tally.converted, "map", "maps").c_str(),
      static_cast<unsigned long long>(tally.up_to_date), static_cast<unsigned long long>(tally.failed));
  if (tally.interrupted != 0) text += format_string(", %llu interrupted", static_cast<unsigned long long>(tally.interrupted));
  text += format_string("; %s, %llu bytes (%s) in %.2f s\n", tilekit::counted(tally.pictures, "picture", "pictures").c_str(),
                        static_cast<unsigned long long>(tally.bytes), size_text(static_cast<double>(tally.bytes)).c_str(),
                        seconds);
  text += passed_over_text(passed);
  if (!failures.empty()) {
    text += format_string("%s:\n", tilekit::counted(failures.size(), "map failed", "maps failed").c_str());
    for (const std::string& failure : failures) text += tilekit::message_line(failure);
  }
  return text;
}

namespace {

// True when `text` begins with `path` and ": ".
bool begins_with_path(const std::string& text, const std::string& path) {
  // An empty path would match any text starting with ": ", so it is refused. The size test comes
  // before the second compare, which would throw if its start lay past the end of the text.
  return !path.empty() && text.size() >= path.size() + 2 && text.compare(0, path.size(), path) == 0 &&
         text.compare(path.size(), 2, ": ") == 0;
}

// True when `text` begins with the name of a picture of `base` ("+" and three digits or more,
// once or more, then the extension) followed by ": ".
bool begins_with_picture(const std::string& text, const std::string& base, const char* extension) {
  if (base.empty() || text.compare(0, base.size(), base) != 0) return false;
  std::size_t at = base.size();
  bool numbered = false;
  while (at < text.size() && text[at] == '+') {
    const std::size_t digits = text.find_first_not_of("0123456789", at + 1);
    // A text that ends within the digits has no extension or message after them, so it is no
    // picture name either.
    if (digits == std::string::npos || digits - (at + 1) < 3) return false;
    numbered = true;
    at = digits;
  }
  return numbered && begins_with_path(text.substr(at), extension);
}

}  // namespace

// Puts the map's path in front unless the message already starts with the path of the map, of an
// input or of one of its pictures. For the map 00041.bmp, "out of memory" becomes "00041.bmp: out
// of memory", while "00041.bmp: out of memory" stays as it is.
std::string failure_line(const std::string& message, const Job& job, Format format) {
  if (begins_with_path(message, job.map.text())) return message;
  for (const FilePath& input : job.inputs) {
    if (begins_with_path(message, input.text())) return message;
  }
  if (begins_with_picture(message, job.output_base.text(), picture_extension(format))) return message;
  return job.map.text() + ": " + message;
}

// The first drawing waits 200 ms, so a quick search shows no line. `next_draw_` is computed from
// `start_`, which must therefore be declared before it in the class.
Search::Search(bool quiet, bool terminal)
    : quiet_(quiet), terminal_(!quiet && terminal), start_(std::chrono::steady_clock::now()),
      next_draw_(start_ + std::chrono::milliseconds(200)) {}

Search::~Search() { erase(); }

// May be called for every map found: calls that come before the next drawing is due return without
// writing.
void Search::found(std::uint64_t maps) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_draw_) return;
  next_draw_ = now + std::chrono::milliseconds(100);
#ifdef _WIN32
  // The console mode is changed at the first drawing, so a search that draws nothing leaves the
  // console alone. If the sequences cannot be turned on, `terminal_` goes false and later calls do
  // nothing.
  if (!mode_changed_) {
    mode_changed_ = true;
    terminal_ = turn_on_terminal_sequences(console_mode_);
    if (!terminal_) return;
  }
#endif
  std::string line = "\r";
  line += looking_line(maps);
  line += "\x1b[K";
  tilekit::platform::write_error_stream(line);
  drawn_ = true;
}

void Search::erase() {
  if (drawn_) tilekit::platform::write_error_stream("\r\x1b[K");
  drawn_ = false;
#ifdef _WIN32
  // Restored after the erasing above, which still needs the sequences. Clearing the flag makes a
  // second erase(), such as the destructor's after done(), harmless.
  if (mode_changed_ && terminal_) restore_console_mode(console_mode_);
  mode_changed_ = false;
#endif
}

void Search::done(std::uint64_t maps) {
  // Must come before `terminal_` is cleared, because erase() restores the console mode only while
  // it is true.
  erase();
  terminal_ = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!quiet_ && seconds > 1) tilekit::print_message(found_line(maps, seconds));
}

// Keeps two starting times: `started_`, given by the caller, is for the total in the summary, and
// `start_`, taken here, is for the rates and the time left. `interval_` and `next_line_` are
// computed from members before them, so the declaration order in the class matters.
Console::Console(Progress progress, std::uint64_t jobs, std::chrono::steady_clock::time_point started)
    : progress_(progress == Progress::bar),
      lines_(progress == Progress::lines),
      quiet_(progress == Progress::none),
      started_(started),
      start_(std::chrono::steady_clock::now()),
      interval_(lines_ ? progress_interval(std::getenv("TILEBATCH_PROGRESS_SECONDS")) : std::chrono::milliseconds(0)),
      next_line_(start_ + interval_) {
  tally_.jobs = jobs;
#ifdef _WIN32
  if (progress_) progress_ = turn_on_terminal_sequences(console_mode_);
#endif
  if (!progress_) return;
  // Redrawn at most ten times a second, and only while something changes.
  try {
    // The thread holds the mutex while it draws and gives it up during wait_for, which is when the
    // workers' calls get in. A wake-up without cause just draws once more.
    painter_ = std::jthread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!closing_) {
        draw_locked();
        wake_.wait_for(lock, std::chrono::milliseconds(100));
      }
    });
  } catch (const std::system_error&) {
    // No thread to draw it: no bar, the rest as usual.
    progress_ = false;
  }
}

Console::~Console() {
  // The drawing loop ends only through `closing_`, and a jthread's own stop request does not set
  // that. Without close() here, destroying the thread would wait forever.
  if (painter_.joinable()) close();
}

// The caller holds `mutex_`, so the painter cannot draw between the erasing and the message that
// follows; it brings the bar back at its next turn.
void Console::erase_locked() {
  if (drawn_) tilekit::platform::write_error_stream("\r\x1b[K");
  drawn_ = false;
}

// The caller holds `mutex_`. Bytes of maps still in work are added to a copy, so the bar moves
// during a long map while `tally_` holds finished maps alone.
void Console::draw_locked() {
  Tally shown = tally_;
  shown.bytes += bytes_in_flight_;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = "\r";
  line += progress_line(shown, seconds, terminal_columns());
  line += "\x1b[K";
  tilekit::platform::write_error_stream(line);
  drawn_ = true;
}

void Console::picture_written(std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  bytes_in_flight_ += bytes;
}

void Console::finished(const MapResult& result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (result.outcome) {
    case Outcome::converted: ++tally_.converted; break;
    case Outcome::up_to_date: ++tally_.up_to_date; break;
    case Outcome::failed: ++tally_.failed; break;
    case Outcome::interrupted: ++tally_.interrupted; break;
    case Outcome::passed_over: return;
  }
  tally_.pictures += result.pictures.size();
  tally_.bytes += result.bytes;
  // The map's bytes move from in flight to the tally, so the bar does not count them twice:
  // pictures of 300 and 200 put 500 in flight, and a result of 500 brings that back to 0. The
  // minimum keeps the unsigned count from wrapping if the result reports more than was announced.
  bytes_in_flight_ -= std::min(bytes_in_flight_, result.bytes);
  if (result.outcome == Outcome::failed) {
    const std::string& line = result.shown_message.empty() ? result.message : result.shown_message;
    erase_locked();
    tilekit::print_message(line);
    // Kept for the summary, which a quiet console does not write; the message itself is printed in
    // either case.
    if (!quiet_) failures_.push_back(line);
  }
}

void Console::note(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
  tilekit::print_message(line);
}

void Console::set_passed_over(const PassedOver& passed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  passed_ = passed;
}

// Writes a log line if one is due and returns when to call again; the far end of the clock means
// there is nothing more to wait for.
std::chrono::steady_clock::time_point Console::write_due_line() {
  if (!lines_) return std::chrono::steady_clock::time_point::max();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  if (now < next_line_) return next_line_;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  tilekit::print_message(progress_log_line(tally_, seconds));
  // On the beat of the interval; after a pause (the process stopped) one interval from now.
  next_line_ += interval_;
  // With an interval of 30 s and a line due at 60, a call at 60.2 sets the next to 90. A call at
  // 200 sets it to 230, so one line is written instead of one for each beat missed.
  if (next_line_ <= now) next_line_ = now + interval_;
  return next_line_;
}

// Stops the painter, leaves the final bar on screen and writes the summary, unless quiet. Results
// must be reported before this call to be in the summary.
Tally Console::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released: the painter needs it to return from its wait, so holding it
  // here would deadlock.
  if (painter_.joinable()) painter_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (progress_) {
    // Drawn once more to show the final counts; the newline then keeps the bar on screen, and
    // clearing `drawn_` stops a later message from erasing the line below it.
    draw_locked();
    tilekit::platform::write_error_stream("\n");
    drawn_ = false;
#ifdef _WIN32
    restore_console_mode(console_mode_);
#endif
  }
  if (quiet_) return tally_;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  tilekit::platform::write_error_stream(summary_text(tally_, seconds, failures_, passed_));
  return tally_;
}

}  // namespace tilebatch
