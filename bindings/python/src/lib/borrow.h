// Per-object access guard.
//
// Every instance carries a counter: 0 = free, n > 0 = n shared accesses,
// -1 = one exclusive access. Modifying methods take the receiver exclusively,
// readers and argument objects take shared access, so re-entry through an
// argument's __float__/__index__/__iter__ and passing an object to its own
// modifying method fail cleanly instead of aliasing a state being changed.
// Access is released by the destructor, on every exit path.
#pragma once

#include "errors.h"
#include "py.h"

namespace tallix::py {

class Borrow {
 public:
  Borrow() = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // Each returns false with RuntimeError set when the access conflicts.
  bool exclusive(Py_ssize_t& counter) {
    if (counter != 0) {
      PyErr_SetString(PyExc_RuntimeError, counter > 0 ? api::kAlreadyBorrowed : api::kAlreadyMutablyBorrowed);
      return false;
    }
    counter = -1;
    c_ = &counter;
    return true;
  }
  bool shared(Py_ssize_t& counter) {
    if (counter < 0) {
      PyErr_SetString(PyExc_RuntimeError, api::kAlreadyMutablyBorrowed);
      return false;
    }
    ++counter;
    c_ = &counter;
    return true;
  }

 private:
  void release() {
    if (!c_) return;
    if (*c_ < 0)
      *c_ = 0;
    else
      --*c_;
    c_ = nullptr;
  }
  Py_ssize_t* c_ = nullptr;
};

}  // namespace tallix::py
