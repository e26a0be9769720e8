// The job runner and the stop on interruption.
//
// Jobs run in this process, on a pool of threads that each take the next job and run it whole
// through tilejoin::run_job or tilejoin2::run_job, with a band buffer of its own; so a picture
// and a refusal are exactly the programs'.
//
// Interruptions (POSIX). tilekit's clean-up handler (tilekit::clean_up_on_interruption) removes
// every registered temporary file and ends the process by the signal; it stays installed for
// SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXCPU (those
// not inherited as ignored). tilebatch ignores SIGPIPE: a message that cannot be written is
// dropped. It blocks the other signals in the main thread before any other thread starts, so every
// thread inherits the mask; a thread of its own takes them with sigwait while the main thread
// finds the jobs, and the main thread itself while the jobs run (it does no job then). The first
// one sets the cancellation flag: no job starts after it, running jobs
// throw tilekit::Cancelled before their next band or picture (their OutputFile destructors remove
// the temporary files), the report marks their maps interrupted and the summary is printed. Then
// main re-raises the signal with its default disposition, unblocked, and the process ends as a
// shell expects (130 for SIGINT, 143 for SIGTERM). A job that waits in the open of an input (a
// named pipe that nobody writes to) holds no file of its own: the stop does not wait for it, its
// map is reported interrupted there and then, and its thread is left behind as the process ends.
// A second signal, taken while running jobs stop, runs tilekit's handler at once: it removes the
// temporary files of the pictures in flight and ends the process. The workers wake the main
// thread with a real-time signal of their own whenever what it waits for may have come. Where the
// file system has unnamed files (the pictures are written into those), SIGKILL leaves at most a
// whole new picture under a temporary name: one that replaces a file, killed between its link
// and its move.
//
// Threads that cannot be started: the batch runs on the workers that did start. When none did,
// the main thread runs the jobs itself with the signals unblocked, so that a signal then runs
// tilekit's handler at once, as in the programs.
//
// Windows: a console control handler of tilebatch, called before tilekit's, takes the first
// Ctrl+C or Ctrl+Break the same way; later events and closing the console go on to tilekit's.
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "gallery.h"
#include "grid_map.h"
#include "layer_table.h"
#include "paths.h"
#include "tilekit/files/bmp_file.h"
#include "tilekit/platform/input.h"
#include "tilekit/platform/platform.h"
#include "tilekit/base/text.h"

#ifdef TILEBATCH_PNG
#include "png_writer.h"
#endif

#include <csignal>

#ifdef _WIN32
#include "tilekit/platform/windows_api.h"
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace tilebatch {

namespace {

std::atomic<bool> stopping{false};
std::atomic<int> stopped_by{0};

// Records the first stopping signal and stops the batch; false when it had stopped already.
bool record_stop(int signal_number) {
  int none = 0;
  if (!stopped_by.compare_exchange_strong(none, signal_number)) return false;
  stopping.store(true);
  return true;
}

// The pool of job threads and what the main thread waits for (see run_jobs). One batch a process.
struct Worker {
  enum class Phase { idle, reading, writing };
  bool alive = false;      // started and not yet ended
  Phase phase = Phase::idle;  // reading: its job has started no picture yet
  bool abandoned = false;  // its job was reported interrupted without it; it reports nothing more
  std::atomic<bool> opening{false};  // in the open of an input, which may wait for ever
  std::size_t job = 0;
  std::chrono::steady_clock::time_point start;
};

std::mutex pool_mutex;
std::vector<Worker> workers;  // sized before any worker starts, never after
std::size_t next_job = 0;

#ifdef _WIN32
std::condition_variable pool_changed;

BOOL WINAPI stop_on_console_event(DWORD event) {
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && record_stop(event == CTRL_C_EVENT ? SIGINT : SIGBREAK)) {
    { const std::lock_guard<std::mutex> lock(pool_mutex); }
    pool_changed.notify_all();
    return TRUE;
  }
  return FALSE;
}
#else
// The stopping signals (those not inherited as ignored), and with them the signal by which the
// workers wake the main thread; both are blocked in every thread.
sigset_t stop_set;
sigset_t wait_set;
pthread_t main_thread;

int wake_signal() { return SIGRTMIN; }

// A second stopping signal: tilekit's handler, run in this thread, removes the temporary files in
// flight and ends the process.
void end_at_once(int signal_number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
}

// Until the jobs start (while the main thread finds them), a thread of its own takes the signals;
// the wake signal ends it. A POSIX thread, not a std::jthread: a run that ends before its jobs
// (a dry run, a refused command line) leaves it waiting in sigwait, where joining it at exit
// would hang.
pthread_t early_watcher;
bool early_watcher_started = false;

extern "C" void* watch_until_jobs_start(void*) {
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&wait_set, &signal_number) != 0) continue;
    if (signal_number == wake_signal()) return nullptr;
    if (!record_stop(signal_number)) end_at_once(signal_number);
  }
}
#endif

// Tells the main thread that what it waits for may have come.
void announce_change() {
#ifdef _WIN32
  { const std::lock_guard<std::mutex> lock(pool_mutex); }
  pool_changed.notify_all();
#else
  ::pthread_kill(main_thread, wake_signal());
#endif
}

// The worker of the calling thread, for the watch of its inputs' opens.
thread_local Worker* this_worker = nullptr;

void watch_open(bool opening) {
  Worker* worker = this_worker;
  if (worker == nullptr) return;
  worker->opening.store(opening);
  if (opening && stopping.load()) announce_change();
}

// Waits (the lock held on entry and on return) until a worker announces a change or, on POSIX,
// a stopping signal comes: the first one stops the batch, a second one runs tilekit's handler,
// which removes the temporary files in flight and ends the process. Meanwhile it writes the
// console's progress lines into a log as they fall due.
void wait_for_change(std::unique_lock<std::mutex>& lock, Console& console) {
  using Clock = std::chrono::steady_clock;
#ifdef _WIN32
  // Back to the caller after a line too: a change announced as the wait timed out is seen there.
  const Clock::time_point due = console.write_due_line();
  if (due == Clock::time_point::max()) {
    pool_changed.wait(lock);
  } else {
    pool_changed.wait_until(lock, due);
  }
#else
  lock.unlock();
  int signal_number = 0;
  for (;;) {
    const Clock::time_point due = console.write_due_line();
    if (due == Clock::time_point::max()) {
      if (::sigwait(&wait_set, &signal_number) == 0) break;
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(due - Clock::now());
    if (wait.count() <= 0) continue;
    const timespec until{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    signal_number = ::sigtimedwait(&wait_set, nullptr, &until);
    if (signal_number > 0) break;
  }
  if (signal_number != wake_signal() && !record_stop(signal_number)) end_at_once(signal_number);
  lock.lock();
#endif
}

}  // namespace

void watch_for_stop() {
#ifdef _WIN32
  ::SetConsoleCtrlHandler(stop_on_console_event, TRUE);
#else
  // Messages that cannot be written are dropped; the batch goes on.
  ::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stop_set);
  for (const int signal_number : tilekit::platform::ending_signals()) {
    struct sigaction previous {};
    if (signal_number == SIGPIPE) continue;
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaddset(&stop_set, signal_number);
  }
  wait_set = stop_set;
  sigaddset(&wait_set, wake_signal());
  main_thread = ::pthread_self();
  ::pthread_sigmask(SIG_BLOCK, &wait_set, nullptr);
  // Without that thread the signals wait, blocked, until the jobs start.
  early_watcher_started = ::pthread_create(&early_watcher, nullptr, watch_until_jobs_start, nullptr) == 0;
#endif
}

int stop_signal() { return stopped_by.load(); }

void end_by_stop_signal() {
  const int signal_number = stopped_by.load();
#ifdef _WIN32
  std::_Exit(128 + signal_number);
#else
  ::signal(signal_number, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
#endif
}

bool format_supported(Format format) {
  if (format == Format::bmp) return true;
#ifdef TILEBATCH_PNG
  return png_supported();
#else
  return false;
#endif
}

namespace {

// The writer of a job's pictures in the chosen format. It records every picture written, so that
// a map that fails or is interrupted after some pictures still reports them.
class JobWriter final : public tilekit::PictureWriter {
 public:
  // `threads`: the pool's threads that the job may use (see run_jobs), the pictures it writes at
  // once; `alone`: the only job running, so that a BMP picture written alone may take a second
  // thread, as the programs' pictures do; `png_threads`: the threads a PNG picture written alone
  // may deflate on, the job's own included.
  JobWriter(Format format, unsigned threads, bool alone, unsigned png_threads, Console& console, Worker& worker,
            Gallery* gallery)
      : format_(format), bmp_(threads, alone), console_(console), worker_(worker), gallery_(gallery)
#ifdef TILEBATCH_PNG
        , png_(png_threads)
#endif
  {
    (void)png_threads;
  }

  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                      tilekit::PictureTurn& turn) override {
    {
      // A stopped batch starts no picture; a job that has started one is waited for.
      const std::lock_guard<std::mutex> lock(pool_mutex);
      if (stopping.load()) throw tilekit::Cancelled();
      worker_.phase = Worker::Phase::writing;
    }
    // With a gallery, each band feeds the picture's thumbnail once painted (BMP bands go up the
    // picture, PNG bands down; either way the band holds its rows top-down, 4 bytes a pixel).
    std::optional<Thumbnail> thumbnail;
    tilekit::BandFill thumbnail_fill;
    if (gallery_ != nullptr && width != 0 && height != 0) {
      thumbnail.emplace(width, height, format_ == Format::bmp || alpha_, format_ == Format::bmp);
      thumbnail_fill = [&](std::uint32_t first_row, std::uint32_t rows) {
        fill(first_row, rows);
        thumbnail->add(first_row, rows, band.data(), static_cast<std::ptrdiff_t>(std::size_t{width} * 4), 4);
      };
    }
    const tilekit::BandFill& paint = thumbnail ? thumbnail_fill : fill;
#ifdef TILEBATCH_PNG
    const std::uint64_t bytes = format_ == Format::png ? png_.write(path, width, height, band, paint, turn)
                                                       : bmp_.write(path, width, height, band, paint, turn);
#else
    const std::uint64_t bytes = bmp_.write(path, width, height, band, paint, turn);
#endif
    if (gallery_ != nullptr) gallery_->save(path, width, height, bytes, thumbnail ? &*thumbnail : nullptr);
    {
      // Pictures written at once finish one after the other, in writing order.
      const std::lock_guard<std::mutex> lock(mutex_);
      pictures.push_back(path);
      total += bytes;
    }
    console_.picture_written(bytes);
    return bytes;
  }
  unsigned pictures_at_once() const override { return bmp_.pictures_at_once(); }
  const char* extension() const override { return picture_extension(format_); }
  bool wants_atlas_alpha() const override { return format_ == Format::png; }
  void atlas_alpha(bool has_alpha) override {
    alpha_ = has_alpha;
#ifdef TILEBATCH_PNG
    png_.set_alpha(has_alpha);
#else
    (void)has_alpha;
#endif
  }

  std::vector<std::string> pictures;
  std::uint64_t total = 0;

 private:
  Format format_;
  tilekit::BmpFileWriter bmp_;
  Console& console_;
  Worker& worker_;
  Gallery* gallery_;
  bool alpha_ = false;
  std::mutex mutex_;
#ifdef TILEBATCH_PNG
  PngFileWriter png_;
#endif
};

// The notes on atlases of fewer than 24 bits, whose pixels the programs copy as stored (palette
// indices, packed 16-bit pixels), not as colours. Each atlas file is noted on standard error once
// a run, by its identity (device and inode; Windows: volume serial number and file index), so
// that a file that several jobs reach, under one name (grid maps whose numbers are one apart
// share an atlas) or several (links), is noted once, under the name of the first job that opens
// it; a file of no known identity, by its path. Each job's result lists the notes on its own
// atlases whether printed or not.
class AtlasNotes {
 public:
  explicit AtlasNotes(Console& console) : console_(console) {}

  // Opens a job's atlas as the programs do; adds its note, if any, to `notes` and prints it when
  // the file is new to the run.
  tilekit::BmpSource open(const std::string& path, std::vector<std::string>& notes) {
    tilekit::BmpSource source = tilekit::disk_files().open_atlas(path);
    const std::uint32_t bits = source.layout.bit_count;
    if (bits >= 24) return source;
    const std::string note = tilekit::format_string(
        "%s: note: a %u-bit atlas; its pixels are taken as stored, not as colours", path.c_str(), bits);
    notes.push_back(note);
    if (first_time(source.origin.file, path)) console_.note(note);
    return source;
  }

 private:
  bool first_time(const tilekit::platform::FileIdentity& file, const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!file.known) return paths_.insert(path).second;
    return files_.insert({file.device, file.file}).second;
  }

  Console& console_;
  std::mutex mutex_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_;
  std::set<std::string> paths_;
};

const char* program_name(Program program) { return program == Program::tilejoin ? "tilejoin" : "tilejoin2"; }

MapResult run_one(const Job& job, const Options& options, unsigned threads, bool alone, unsigned png_threads,
                  Console& console, AtlasNotes& atlas_notes, Worker& worker, Gallery* gallery) {
  const auto start = std::chrono::steady_clock::now();
  MapResult result;
  result.map = job.map.text();
  result.inputs = texts_of(job.inputs);
  result.gallery = gallery != nullptr;
  JobWriter writer(options.format, threads, alone, png_threads, console, worker, gallery);
  // The programs' input files, with the atlases noted as they are opened.
  tilekit::InputFiles files = tilekit::disk_files();
  files.open_atlas = [&](const std::string& path) { return atlas_notes.open(path, result.notes); };
  try {
    if (!job.refusal.empty()) {
      result.outcome = Outcome::failed;
      result.message = job.refusal;
    } else if (!options.force && tilebatch::up_to_date(job)) {
      result.outcome = Outcome::up_to_date;
      if (job.pictures) result.kept = texts_of(*job.pictures);
      if (gallery != nullptr) {
        for (const std::string& picture : result.kept) gallery->keep_or_make(picture);
      }
    } else if (const std::string folder_error = options.output_dir.empty() ? std::string() : make_output_folder(job);
               !folder_error.empty()) {
      result.outcome = Outcome::failed;
      result.message = folder_error;
    } else {
      // The programs take the paths' 8-bit texts, as their command lines give them.
      if (options.program == Program::tilejoin) {
        tilejoin::Job run{job.map.text(), job.inputs[0].text(), options.merge, job.output_base.text(), true};
        tilejoin::run_job(run, files, writer, &stopping);
      } else {
        tilejoin2::Job run{job.inputs[0].text(), job.inputs[1].text(), job.map.text(), false, options.merge,
                           job.output_base.text(), true};
        tilejoin2::run_job(run, files, writer, &stopping);
      }
    }
  } catch (const tilekit::Cancelled&) {
    result.outcome = Outcome::interrupted;
  } catch (const tilekit::Failure& failure) {
    result.outcome = Outcome::failed;
    result.message = failure.what();
  } catch (const std::bad_alloc&) {
    result.outcome = Outcome::failed;
    result.message = tilekit::format_string("%s: Not enough memory\n", program_name(options.program));
  }
  while (!result.message.empty() && result.message.back() == '\n') result.message.pop_back();
  if (result.outcome == Outcome::failed) result.shown_message = failure_line(result.message, job, options.format);
  result.pictures = std::move(writer.pictures);
  result.bytes = writer.total;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace

void run_jobs(const std::vector<Job>& jobs, const Options& options, Report& report, Console& console, Gallery* gallery) {
  // Shared with the workers: one that is left behind, stuck opening an input, may still use it
  // after this returns.
  const auto atlas_notes = std::make_shared<AtlasNotes>(console);
  const std::size_t count = std::min<std::size_t>(options.jobs, jobs.size());
  // Threads left over when there are fewer jobs than -j go to the jobs' pictures, so that the
  // threads in all stay at -j (a job running alone overlaps a picture's painting and writing as
  // the programs do).
  const auto job_threads = static_cast<unsigned>(
      std::clamp<std::size_t>(count == 0 ? 1 : options.jobs / count, 1, tilekit::max_pictures_at_once));
  const bool alone = count == 1;
  // The processors that the jobs at once leave over are shared among them for the deflating of
  // PNG pictures: none when as many jobs run at once as there are processors.
  const std::size_t processors = tilekit::platform::usable_processors();
  const auto png_threads =
      static_cast<unsigned>(1 + (count == 0 || count >= processors ? 0 : (processors - count) / count));
  // Takes the next job until none is left or the batch stops, and reports each; a job reported
  // interrupted by the main thread meanwhile is not reported again.
  const auto work = [&jobs, &options, &report, &console, job_threads, alone, png_threads, atlas_notes,
                     gallery](Worker& self) {
    this_worker = &self;
    tilekit::watch_input_opens(watch_open);
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard<std::mutex> lock(pool_mutex);
        if (stopping.load() || next_job >= jobs.size()) break;
        i = next_job++;
        self.phase = Worker::Phase::reading;
        self.job = i;
        self.start = std::chrono::steady_clock::now();
      }
      const MapResult result =
          run_one(jobs[i], options, job_threads, alone, png_threads, console, *atlas_notes, self, gallery);
      {
        const std::lock_guard<std::mutex> lock(pool_mutex);
        self.phase = Worker::Phase::idle;
        if (self.abandoned) break;
      }
      report.add(result);
      console.finished(result);
    }
    tilekit::watch_input_opens(nullptr);
    this_worker = nullptr;
    {
      const std::lock_guard<std::mutex> lock(pool_mutex);
      self.alive = false;
    }
    announce_change();
  };

#ifndef _WIN32
  // From here the main thread takes the signals.
  if (early_watcher_started) {
    ::pthread_kill(early_watcher, wake_signal());
    ::pthread_join(early_watcher, nullptr);
    early_watcher_started = false;
  }
#endif
  workers = std::vector<Worker>(std::max<std::size_t>(count, 1));
  next_job = 0;
  // As many workers as can be started, up to -j.
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    {
      const std::lock_guard<std::mutex> lock(pool_mutex);
      workers[t].alive = true;
    }
    try {
      threads.emplace_back(work, std::ref(workers[t]));
    } catch (const std::system_error&) {
      const std::lock_guard<std::mutex> lock(pool_mutex);
      workers[t].alive = false;
      break;
    }
  }
  if (threads.empty() && count > 0) {
    // No thread could be started: this one runs the jobs, and a signal runs tilekit's handler,
    // which removes the temporary files and ends the process at once.
#ifndef _WIN32
    ::pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
#endif
    workers[0].alive = true;
    work(workers[0]);
    return;
  }

  // The main thread waits for the workers and takes the signals. Once stopped, it waits for the
  // jobs that write pictures (they stop at their next band) and not for those that wait in the
  // open of an input: their maps are reported interrupted here, their threads left behind.
  struct LeftBehind {
    std::size_t job;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<LeftBehind> left_behind;
  {
    std::unique_lock<std::mutex> lock(pool_mutex);
    for (;;) {
      bool any_alive = false;
      bool all_waiting = true;
      for (const Worker& worker : workers) {
        if (!worker.alive) continue;
        any_alive = true;
        if (worker.phase != Worker::Phase::reading || !worker.opening.load()) all_waiting = false;
      }
      if (!any_alive) break;
      if (stopping.load() && all_waiting) {
        for (Worker& worker : workers) {
          if (!worker.alive) continue;
          worker.abandoned = true;
          left_behind.push_back({worker.job, worker.start});
        }
        break;
      }
      wait_for_change(lock, console);
    }
  }
  for (std::size_t t = 0; t < threads.size(); ++t) {
    if (workers[t].abandoned) {
      threads[t].detach();
    } else {
      threads[t].join();
    }
  }
  for (const LeftBehind& stuck : left_behind) {
    const Job& job = jobs[stuck.job];
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stuck.start).count();
    MapResult result;
    result.map = job.map.text();
    result.inputs = texts_of(job.inputs);
    result.outcome = Outcome::interrupted;
    result.seconds = seconds;
    report.add(result);
    console.finished(result);
  }
#ifndef _WIN32
  // A signal that came before the first job or after the last one stops the batch as well.
  if (!stopping.load()) {
    const timespec now{0, 0};
    const int pending = ::sigtimedwait(&stop_set, nullptr, &now);
    if (pending > 0) record_stop(pending);
  }
#endif
}

}  // namespace tilebatch
