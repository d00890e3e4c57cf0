// Long work of a method body: run by the front end, and stoppable.
//
// A body whose work is large (a batch of many values, a wide regression, the
// byte form of a large state) runs it through long_work(units, work). Below
// kLongWork units the work runs at once, as it is. From there on it runs
// through the front end's runner: the Python module releases the interpreter
// lock around it (every argument is converted and the objects are borrowed
// by then, so nothing of the interpreter is touched) and hands it a
// StopCheck that asks, about every pool::kWaitPoll, whether a signal is
// pending (Ctrl-C). The golden driver has no runner.
//
// A work that its StopCheck stopped throws Interrupted, having changed
// nothing (the batches are all or nothing); the front end knows why it asked
// to stop (the Python module: the exception raised by the signal's handler)
// and reports that.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/stop.h"

namespace tallix::api {

// Units of work (a value of a sum: a quarter of a nanosecond to a few) from
// which a body's work goes to the runner. Releasing the interpreter lock and
// taking it back costs nothing measurable when no other thread wants it, but
// about 50 us when another thread runs Python code (measured): shorter work
// keeps the lock, which holds the other threads up for no longer than this.
inline constexpr size_t kLongWork = size_t{1} << 17;

// The runner: calls work(ctx, stop) and returns what it returns (or throws
// what it throws). Set once by the front end before any call.
using Work = void (*)(void* ctx, StopCheck& stop);
using Runner = void (*)(Work work, void* ctx);
inline Runner g_runner = nullptr;

// Thrown by a long work that its StopCheck stopped.
struct Interrupted {};

// The StopCheck of the long work this thread is running through the runner
// (a long work inside another one runs at once, with the outer one's).
inline thread_local StopCheck* t_running = nullptr;

// work(stop) for `units` units of work; its result.
template <class F>
auto long_work(size_t units, F&& work) -> std::invoke_result_t<F&, StopCheck&> {
  using R = std::invoke_result_t<F&, StopCheck&>;
  using W = std::remove_reference_t<F>;
  if (t_running != nullptr) return work(*t_running);
  if (units < kLongWork || g_runner == nullptr) {
    StopCheck never;
    return work(never);
  }
  struct Running {
    explicit Running(StopCheck& stop) { t_running = &stop; }
    ~Running() { t_running = nullptr; }
  };
  if constexpr (std::is_void_v<R>) {
    g_runner([](void* c, StopCheck& stop) {
      Running running(stop);
      (*static_cast<W*>(c))(stop);
    }, &work);
  } else {
    struct Ctx {
      W& work;
      std::optional<R> result;
    } ctx{work, std::nullopt};
    g_runner([](void* c, StopCheck& stop) {
      Running running(stop);
      auto& x = *static_cast<Ctx*>(c);
      x.result.emplace(x.work(stop));
    }, &ctx);
    return std::move(*ctx.result);
  }
}

// Throws Interrupted for a stopped batch.
inline void done_or_interrupted(BatchOutcome out) {
  if (out == BatchOutcome::kCancelled) throw Interrupted{};
}

}  // namespace tallix::api
