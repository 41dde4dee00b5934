// Gives freed heap memory back to the system.
//
// glibc's allocator keeps what its arenas free for later use, and memory
// freed between live objects stays with the process until malloc_trim
// returns its pages. After a burst of large requests that is hundreds of
// MiB the process no longer needs. ReleasedHeap notes how much its caller
// freed; once 1 MiB is pending it schedules one malloc_trim on the given
// executor, no sooner than a second after the last, so releases cost at
// most one trim a second, and the last burst is trimmed within a second.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>

namespace nalu::util {

// Counts `bytes` freed by the caller and schedules a trim on `ex` when
// they are due. Thread-safe; does nothing where the C library is not
// glibc. A trim whose executor is destroyed before it runs is dropped, and
// the next release schedules another.
void ReleasedHeap(size_t bytes, const boost::asio::any_io_executor& ex);

// Trims now (tests and callers that just freed a lot on their own thread).
void TrimHeap();

// How many trims ran in this process.
uint64_t HeapTrims();

}  // namespace nalu::util
