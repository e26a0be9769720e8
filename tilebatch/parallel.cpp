// Contiguous parts of a set of items, on a few threads.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tilekit/platform/platform.h"

namespace tilebatch {

void in_parallel(std::size_t count, unsigned threads, std::size_t min_part,
                 const std::function<void(std::size_t begin, std::size_t end)>& work) {
  const std::size_t most = min_part == 0 ? count : count / min_part;
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, most));
  if (parts == 1) {
    if (count > 0) work(0, count);
    return;
  }
  // Parts are taken in turn by whichever thread is free, so that a thread that did not start
  // leaves no part undone.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::exception_ptr failure;
  const auto take_parts = [&] {
    for (std::size_t part = next++; part < parts; part = next++) {
      try {
        work(count * part / parts, count * (part + 1) / parts);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    try {
      for (std::size_t t = 1; t < parts; ++t) helpers.emplace_back(take_parts);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the ones running take every part.
    }
    take_parts();
  }
  if (failure) std::rethrow_exception(failure);
}

unsigned threads_within_jobs(unsigned jobs) {
  return std::max(1U, std::min(jobs, tilekit::platform::usable_processors()));
}

}  // namespace tilebatch
