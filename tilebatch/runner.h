// tilebatch's job runner: a pool of threads, each running whole jobs through the programs' runs,
// stopped cleanly by an interruption.
#pragma once

#include <atomic>
#include <vector>

#include "console.h"
#include "gallery.h"
#include "jobs.h"
#include "options.h"
#include "report.h"

namespace tilebatch {

// Watches for SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and
// SIGXCPU, those not inherited as ignored (Windows: Ctrl+C and Ctrl+Break), from now on, before
// any other thread starts, and ignores SIGPIPE: while the jobs run, the first of them stops the
// batch; see runner.cpp.
void watch_for_stop();

// The signal that stopped the batch, or 0.
int stop_signal();

// Ends the process as the stopping signal would have (a shell then sees 128 + its number).
[[noreturn]] void end_by_stop_signal();

// Runs the jobs on options.jobs threads (those of them that can be started; the calling thread
// when none can), once a process. Each result goes to the report and the console as its map
// finishes. After a stop no job starts, running ones end as interrupted, and one that waits in
// the open of an input is reported interrupted without waiting for it. With a gallery, every
// picture written gets its thumbnail there, and an up-to-date map's pictures theirs if missing.
void run_jobs(const std::vector<Job>& jobs, const Options& options, Report& report, Console& console,
              Gallery* gallery = nullptr);

// True when this build can write the format.
bool format_supported(Format format);

}  // namespace tilebatch
