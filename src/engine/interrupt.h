// A way to abandon a long computation from outside, polled between its steps.
#pragma once

namespace tallix {

// `poll(ctx)` is asked between the steps of a long computation (elimination
// steps, lifting steps); when it returns true the computation stops soon after
// and reports that it was interrupted, having changed nothing its caller owns.
// The default never interrupts. `poll` must not throw.
struct Interrupt {
  bool (*poll)(void* ctx) = nullptr;
  void* ctx = nullptr;

  bool requested() const { return poll != nullptr && poll(ctx); }
};

}  // namespace tallix
