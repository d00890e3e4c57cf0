// Memory of the exact integers: running out of it during a readout is
// std::bad_alloc, never the end of the process.
//
// GMP allocates through three process-wide functions, and its own ones abort
// when memory runs out. The first readout installs, once, functions that
// delegate to the ones installed before (another extension in the process
// may have set its own, and its blocks must keep going to its functions).
// A readout runs on a thread while exact integers are alive there (each
// ExactInt holds a Lease). Its GMP blocks carry a small header that links
// them into the readout's list, and an allocation that fails throws
// std::bad_alloc instead of aborting. The exception leaves through GMP's
// frames (plain C with unwind tables; the assembly routines never allocate),
// which may leave behind integers whose pointer is stale (freed just before
// the failure, or never allocated) and temporaries of the abandoned calls.
// So, once an allocation has failed, frees are ignored for the rest of the
// readout, and when its last exact integer goes away every block still in
// the list is freed: each block exactly once, whatever GMP was doing.
//
// Outside readouts the installed functions only delegate, so every other
// user of GMP in the process sees what it saw before. If another extension
// installs its own functions after ours (GMP keeps one set per process),
// readouts allocate through those and fail as they do.
#pragma once

#include <cstddef>

namespace tallix::exact_memory {

// The header in front of every block a readout allocates.
struct Block {
  Block* prev;
  Block* next;
  std::size_t size;  // of the whole allocation, header included
  std::size_t pad;   // keeps the payload 16-byte aligned
};

// One thread's readout.
struct Readout {
  std::size_t leases = 0;  // exact integers alive; the readout runs while there are any
  bool failed = false;     // an allocation failed: the exception is on its way out
  Block* blocks = nullptr; // the blocks allocated and not yet freed
};

// This thread's readout.
Readout& this_thread() noexcept;
// The first lease (installs the memory functions, the first time).
void readout_begins() noexcept;
// After the last lease: frees what a failed readout left.
void readout_ends(Readout& r) noexcept;

// Held by every ExactInt for as long as it lives. An integer made from
// another one takes its readout from it, without looking for its thread's;
// so an ExactInt never leaves the thread that made it.
class Lease {
 public:
  Lease() noexcept : r_(&this_thread()) {
    if (r_->leases++ == 0) readout_begins();
  }
  Lease(const Lease& o) noexcept : r_(o.r_) { ++r_->leases; }
  Lease& operator=(const Lease&) noexcept { return *this; }
  ~Lease() {
    if (--r_->leases == 0) readout_ends(*r_);
  }

 private:
  Readout* r_;
};

}  // namespace tallix::exact_memory
