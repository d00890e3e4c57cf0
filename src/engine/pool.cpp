#include "engine/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tallix::pool {

namespace {

// What a call waits for: its tasks that are queued or running.
struct Call {
  std::mutex m;
  std::condition_variable cv;
  unsigned left = 0;  // guarded by m
};

struct Job {
  void (*fn)(void*, unsigned);
  void* ctx;
  unsigned k;
  Call* call;
};

// The threads and their queue. Never destroyed: a process ends with its
// threads waiting, and a forked child abandons its parent's pool whole.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        std::thread(&Pool::work, this).detach();
        ++threads_;
      } catch (...) {
        break;  // fewer threads: calls share out their work among those there are
      }
    }
  }

  unsigned threads() const { return threads_; }

  void submit(const Job& j) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(j);
    }
    cv_.notify_one();
  }

  // Removes the jobs of `call` that no thread has taken; returns how many.
  unsigned drop(Call* call) {
    std::lock_guard lock(m_);
    const auto before = jobs_.size();
    std::erase_if(jobs_, [call](const Job& j) { return j.call == call; });
    return static_cast<unsigned>(before - jobs_.size());
  }

 private:
  void work() {
    // The C++ runtime's per-thread exception state is set up now, not at
    // the first exception (which may be one for want of memory).
    [[maybe_unused]] volatile int touched = std::uncaught_exceptions();
    for (;;) {
      Job j;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        j = jobs_.front();
        jobs_.pop_front();
      }
      j.fn(j.ctx, j.k);
      std::lock_guard lock(j.call->m);
      if (--j.call->left == 0) j.call->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  unsigned threads_ = 0;
};

// The pool of this process (nullptr until first needed, and again in a
// forked child), guarded by g_mutex, which fork() holds across the fork so
// that a child never inherits it locked by a thread it does not have.
std::mutex g_mutex;
Pool* g_pool = nullptr;

void before_fork() { g_mutex.lock(); }
void after_fork_parent() { g_mutex.unlock(); }
void after_fork_child() {
  g_pool = nullptr;  // its threads are the parent's; the object is left as it is
  g_mutex.unlock();
}

unsigned affinity_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// TALLIX_NUM_THREADS when it is a whole number from 1 to kMaxThreads.
unsigned configured_count() noexcept {
  const char* v = std::getenv("TALLIX_NUM_THREADS");
  if (v == nullptr || *v == '\0') return 0;
  unsigned long n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    if (n > kMaxThreads) return 0;
  }
  return static_cast<unsigned>(n);
}

// The pool, started on first use (nullptr when not even its bookkeeping can
// be had: calls then run on their own thread).
Pool* the_pool() noexcept {
  std::lock_guard lock(g_mutex);
  if (g_pool == nullptr) {
    static const bool registered = pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child) == 0;
    if (!registered) return nullptr;  // a child could not re-create it: run on the caller's thread
    try {
      g_pool = new Pool(thread_count() - 1);
    } catch (...) {
      return nullptr;
    }
  }
  return g_pool;
}

}  // namespace

unsigned thread_count() noexcept {
  static const unsigned n = [] {
    const unsigned c = configured_count();
    return c > 0 ? c : std::min(affinity_count(), kMaxThreads);
  }();
  return n;
}

void run_tasks(unsigned tasks, void (*task)(void*, unsigned), void* ctx, void (*waiting)(void*),
               void* wctx) noexcept {
  Pool* pool = tasks > 1 ? the_pool() : nullptr;
  Call call;
  if (pool != nullptr) {
    const unsigned others = std::min(tasks - 1, pool->threads());
    call.left = others;
    for (unsigned k = 1; k <= others; ++k) pool->submit(Job{task, ctx, k, &call});
  }
  task(ctx, 0);
  if (pool == nullptr) return;
  const unsigned dropped = pool->drop(&call);
  std::unique_lock lock(call.m);
  call.left -= dropped;
  while (call.left > 0) {
    if (call.cv.wait_for(lock, kWaitPoll, [&] { return call.left == 0; })) break;
    lock.unlock();
    waiting(wctx);
    lock.lock();
  }
}

}  // namespace tallix::pool
