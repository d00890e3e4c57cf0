// The worker threads that one call may use besides its own.
//
// Size. thread_count() threads work on a call, the calling thread included:
// the environment variable TALLIX_NUM_THREADS (a whole number from 1 to
// kMaxThreads; anything else is ignored), or else the number of processors
// this process may run on (its CPU affinity). It is read once, when first
// asked for, and the pool's thread_count() - 1 threads are started then, on
// the first call that has work for them. They never run Python code and
// never hold anything of a call between two calls.
//
// fork(). A child process does not inherit the parent's threads: its first
// call that needs the pool starts a new one (of the same size). Whatever a
// parent's thread was doing at the fork is abandoned in the child, never
// waited for.
//
// Tasks. run(tasks, task, waiting) runs task(k) for k < tasks: task 0 on
// the calling thread at once, the others on the pool's threads as they become
// free, and returns once every task that started has returned. Tasks that
// have not started when task 0 returns are dropped: the tasks of a call share
// its work out from one counter, so task 0 returns only when nothing is left
// to take (or the call is abandoned), and a call never waits for a pool
// thread that is busy with another call's work. While the caller waits for
// the tasks that started, it calls waiting() about every kWaitPoll. Tasks and
// waiting() must not throw.
#pragma once

#include <chrono>
#include <cstddef>

namespace tallix::pool {

inline constexpr unsigned kMaxThreads = 1024;
inline constexpr auto kWaitPoll = std::chrono::milliseconds(10);

// Threads a call may use, the calling thread included (>= 1).
unsigned thread_count() noexcept;

// The type-erased form of run().
void run_tasks(unsigned tasks, void (*task)(void* ctx, unsigned k), void* ctx, void (*waiting)(void* ctx),
               void* wctx) noexcept;

template <class Task, class Waiting>
void run(unsigned tasks, Task& task, Waiting& waiting) noexcept {
  run_tasks(
      tasks, [](void* c, unsigned k) { (*static_cast<Task*>(c))(k); }, &task,
      [](void* c) { (*static_cast<Waiting*>(c))(); }, &waiting);
}

}  // namespace tallix::pool
