// Work over many independent items on a few threads: the file queries of a large search.
#pragma once

#include <cstddef>
#include <functional>

namespace tilebatch {

// Runs work(begin, end) over the items [0, count) in contiguous parts, on up to `threads` threads
// (the calling one among them) and never more than one a part of at least min_part items, so that
// small sets stay on the calling thread. A thread that cannot start leaves its part to the others.
// The first exception that a part throws is thrown here once every part has ended.
void in_parallel(std::size_t count, unsigned threads, std::size_t min_part,
                 const std::function<void(std::size_t begin, std::size_t end)>& work);

// The threads of a run's work outside its jobs (the file queries before it, the gallery's pages
// after it): as many as its jobs, within the processors it may use, at least one.
unsigned threads_within_jobs(unsigned jobs);

}  // namespace tilebatch
