// The one way to stop a long computation early, from outside: Ctrl-C in the
// Python module, a worker of the pool whose call is being abandoned, the
// steps of an exact solve. The computations poll it (the summation engine
// between blocks, the split of a batch inside and between its pieces, the
// exact solve between its steps); when it asks to stop they return at once
// reporting so, and their callers drop whatever they had built.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tallix {

// How a batch that may be stopped ended.
enum class BatchOutcome : uint8_t { kDone, kCancelled };

// Values of work between two calls of a StopCheck's function. The flag, a
// single load, is looked at after every block.
inline constexpr size_t kPollValues = size_t{1} << 17;

// A request to stop: an atomic flag set by another thread, a function called
// with its context (one that checks for a pending signal, say), or both. The
// default never stops and costs nothing. The function must not throw; a
// StopCheck serves one thread at a time (the flag may be shared).
class StopCheck {
 public:
  StopCheck() = default;
  explicit StopCheck(const std::atomic<bool>& flag) : flag_(&flag) {}
  StopCheck(bool (*poll)(void* ctx), void* ctx) : poll_(poll), ctx_(ctx) {}
  StopCheck(const std::atomic<bool>& flag, bool (*poll)(void* ctx), void* ctx)
      : flag_(&flag), poll_(poll), ctx_(ctx) {}

  // Called after each block of work with the number of values (or pairs) it
  // held: looks at the flag, and calls the function once kPollValues have
  // gone by. True: stop now.
  bool after(size_t values) {
    if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) return true;
    if (poll_ == nullptr) return false;
    since_poll_ += values;
    if (since_poll_ < kPollValues) return false;
    since_poll_ -= kPollValues;
    return poll_(ctx_);
  }

  // Polls now (the flag, then the function).
  bool requested() const {
    if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) return true;
    return poll_ != nullptr && poll_(ctx_);
  }

  // Whether this one can ever ask to stop.
  bool can_stop() const { return flag_ != nullptr || poll_ != nullptr; }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  bool (*poll_)(void*) = nullptr;
  void* ctx_ = nullptr;
  size_t since_poll_ = 0;  // work since the last call, beyond whole kPollValues
};

}  // namespace tallix
