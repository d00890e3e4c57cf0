// Long work runs with the interpreter lock released: other Python threads
// run meanwhile, and another call on the same object finds it borrowed
// (borrow.h) until this call has ended. The work touches nothing of the
// interpreter: its arguments are converted and its buffers viewed already.
//
// Signals. The interpreter runs signal handlers in its main thread only, and
// only when that thread holds the lock. So the main thread's long work asks,
// every kSignalPoll, for the lock back for a moment and runs the pending
// handlers (PyErr_CheckSignals); when one raises (KeyboardInterrupt for
// Ctrl-C), the work is stopped, changes nothing, and the call raises that
// exception. Work on other threads is never stopped by a signal: their
// handlers would not run there. A handler is Python code that runs while the
// call holds its object borrowed and its buffers viewed: the object refuses
// it (borrow.h), and a buffer cannot be resized under the view (a handler
// that writes into one is a writer racing with the sum, which reads each
// element once).
#include "long_work.h"

#include <chrono>
#include <utility>

#include "work.h"

namespace tallix::py {

namespace {

// Every kSignalPoll the lock is taken back for a moment: when another thread
// runs Python code meanwhile, it gives the lock up within its switch interval
// (5 ms) anyway, so this costs it little, and keeps Ctrl-C well within 50 ms.
constexpr auto kSignalPoll = std::chrono::milliseconds(10);

// The identifier of the interpreter's main thread.
unsigned long g_main_thread = 0;

// The state of one long work on the main thread.
class SignalPoll {
 public:
  explicit SignalPoll(PyThreadState* ts) : ts_(ts), next_(std::chrono::steady_clock::now() + kSignalPoll) {}

  // StopCheck's poll: true once a handler has raised (and from then on).
  static bool poll(void* self) { return static_cast<SignalPoll*>(self)->check(); }

  PyThreadState* thread_state() const { return ts_; }

 private:
  bool check() {
    if (raised_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    // A handler may call the module again: its calls are calls of their
    // own, not parts of this work.
    StopCheck* const running = std::exchange(api::t_running, nullptr);
    PyEval_RestoreThread(ts_);
    raised_ = PyErr_CheckSignals() != 0;
    ts_ = PyEval_SaveThread();
    api::t_running = running;
    next_ = std::chrono::steady_clock::now() + kSignalPoll;
    return raised_;
  }

  PyThreadState* ts_;
  std::chrono::steady_clock::time_point next_;
  bool raised_ = false;
};

void run_unlocked(api::Work work, void* ctx) {
  const bool main_thread = PyThread_get_thread_ident() == g_main_thread;
  SignalPoll signals(PyEval_SaveThread());
  struct Relock {  // takes the lock back on every way out
    SignalPoll& s;
    ~Relock() { PyEval_RestoreThread(s.thread_state()); }
  } relock{signals};
  StopCheck stop = main_thread ? StopCheck(&SignalPoll::poll, &signals) : StopCheck();
  work(ctx, stop);
}

}  // namespace

bool install_runner() {
  Ref threading{PyImport_ImportModule("threading")};
  if (!threading) return false;
  Ref main{PyObject_CallMethod(threading.get(), "main_thread", nullptr)};
  if (!main) return false;
  Ref ident{PyObject_GetAttrString(main.get(), "ident")};
  if (!ident) return false;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  g_main_thread = id;
  api::g_runner = &run_unlocked;
  return true;
}

}  // namespace tallix::py
