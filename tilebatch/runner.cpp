// The job runner and the stop on interruption.
//
// Jobs run in this process, on a pool of threads that each take the next job and run it whole
// through tilejoin::run_job or tilejoin2::run_job, with a band buffer of its own; so a picture
// and a refusal are exactly the programs'.
//
// Interruptions (POSIX). tilekit's clean-up handler (tilekit::clean_up_on_interruption) removes
// every registered temporary file and ends the process; it stays installed. tilebatch blocks
// SIGINT, SIGTERM and SIGHUP in the main thread before any other thread starts, so every thread
// inherits the mask, and a thread of its own takes them with sigwait. The first one sets the
// cancellation flag: no job starts after it, running jobs throw tilekit::Cancelled before their
// next band (their OutputFile destructors remove the temporary files), the report marks their
// maps interrupted and the summary is printed. Then main re-raises the signal with its default
// disposition, unblocked, and the process ends as a shell expects (130 for SIGINT, 143 for
// SIGTERM). After the first signal the signal thread unblocks the signals for itself: a second
// one then runs tilekit's handler in that thread, which removes the temporary files of the
// pictures in flight and ends the process at once. SIGKILL leaves nothing either where the file
// system has unnamed files (the pictures are written into those).
//
// Windows: a console control handler of tilebatch, called before tilekit's, takes the first
// Ctrl+C or Ctrl+Break the same way; later events and closing the console go on to tilekit's.
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "grid_map.h"
#include "layer_table.h"
#include "paths.h"
#include "tilekit/bmp.h"
#include "tilekit/text.h"

#ifdef TILEBATCH_PNG
#include "png_writer.h"
#endif

#include <csignal>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace tilebatch {

namespace {

std::atomic<bool> stopping{false};
std::atomic<int> stopped_by{0};

#ifdef _WIN32
BOOL WINAPI stop_on_console_event(DWORD event) {
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && !stopping.exchange(true)) {
    stopped_by.store(event == CTRL_C_EVENT ? SIGINT : SIGBREAK);
    return TRUE;
  }
  return FALSE;
}
#else
sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
#endif

}  // namespace

void watch_for_stop() {
#ifdef _WIN32
  ::SetConsoleCtrlHandler(stop_on_console_event, TRUE);
#else
  const sigset_t set = stopping_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    while (::sigwait(&set, &signal_number) != 0) {
    }
    stopped_by.store(signal_number);
    stopping.store(true);
    // A second signal is handled here by tilekit's handler: it removes the temporary files and
    // ends the process.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) ::pause();
  }).detach();
#endif
}

int stop_signal() { return stopped_by.load(); }

void end_by_stop_signal() {
  const int signal_number = stopped_by.load();
#ifdef _WIN32
  std::_Exit(128 + signal_number);
#else
  ::signal(signal_number, SIG_DFL);
  const sigset_t set = stopping_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
  // thread, as the programs' pictures do.
  JobWriter(Format format, unsigned threads, bool alone, Console& console)
      : format_(format), bmp_(threads, alone), console_(console) {}

  std::uint64_t write(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::span<std::uint8_t> band, const tilekit::BandFill& fill,
                      const tilekit::PictureTurn& turn) override {
#ifdef TILEBATCH_PNG
    const std::uint64_t bytes = format_ == Format::png ? png_.write(path, width, height, band, fill, turn)
                                                       : bmp_.write(path, width, height, band, fill, turn);
#else
    const std::uint64_t bytes = bmp_.write(path, width, height, band, fill, turn);
#endif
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

MapResult run_one(const Job& job, const Options& options, unsigned threads, bool alone, Console& console,
                  AtlasNotes& atlas_notes) {
  const auto start = std::chrono::steady_clock::now();
  MapResult result;
  result.map = job.map;
  result.inputs = job.inputs;
  JobWriter writer(options.format, threads, alone, console);
  // The programs' input files, with the atlases noted as they are opened.
  tilekit::InputFiles files = tilekit::disk_files();
  files.open_atlas = [&](const std::string& path) { return atlas_notes.open(path, result.notes); };
  try {
    if (!job.refusal.empty()) {
      result.outcome = Outcome::failed;
      result.message = job.refusal;
    } else if (!options.force && tilebatch::up_to_date(job, options)) {
      result.outcome = Outcome::up_to_date;
    } else if (const std::string folder_error = options.output_dir.empty() ? std::string() : make_output_folder(job);
               !folder_error.empty()) {
      result.outcome = Outcome::failed;
      result.message = folder_error;
    } else {
      if (options.program == Program::tilejoin) {
        tilejoin::Job run{job.map, job.inputs[0], options.merge, job.output_base, true};
        tilejoin::run_job(run, files, writer, &stopping);
      } else {
        tilejoin2::Job run{job.inputs[0], job.inputs[1], job.map, false, options.merge, job.output_base, true};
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

void run_jobs(const std::vector<Job>& jobs, const Options& options, Report& report, Console& console) {
  std::atomic<std::size_t> next{0};
  AtlasNotes atlas_notes(console);
  const std::size_t count = std::min<std::size_t>(options.jobs, jobs.size());
  // Threads left over when there are fewer jobs than -j go to the jobs' pictures, so that the
  // threads in all stay at -j (a job running alone overlaps a picture's painting and writing as
  // the programs do).
  const auto job_threads = static_cast<unsigned>(
      std::clamp<std::size_t>(count == 0 ? 1 : options.jobs / count, 1, tilekit::max_pictures_at_once));
  const auto work = [&] {
    for (;;) {
      if (stopping.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      const MapResult result = run_one(jobs[i], options, job_threads, count == 1, console, atlas_notes);
      report.add(result);
      console.finished(result);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace tilebatch
