// The buffer views of one call.
//
// A call converts its arguments in two steps (dispatch.h):
//   1. every argument in turn is converted into values that hold no buffer
//      view: plain numbers, values copied out of Python objects, references
//      to the objects whose buffers will be read, imported Arrow data. This
//      is where Python code may run (__float__, __index__, __iter__,
//      __array__, __arrow_c_stream__, ...);
//   2. then the buffers of those objects are taken, here, and the body reads
//      them in place. Nothing in this step runs Python code, and the views
//      are released when the body has finished, before the result is
//      converted.
// So no Python code runs while a view is live: a later argument's __float__
// cannot write into, resize or free a buffer that an earlier argument's
// values are being read from, and an array.array cannot be refused a resize
// because of an export of ours. The values read are those the buffers hold
// when the body starts.
//
// Only exporters whose buffer export runs no Python code are taken here
// (trusted_exporter, batch_input_buffer.h).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "py.h"

namespace tallix::py {

class Views {
 public:
  Views() = default;
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;
  ~Views() { release(); }

  // A read-only strided view of o's buffer with its format
  // (PyBUF_RECORDS_RO), live until release(); nullptr with an exception set
  // when the exporter refuses.
  const Py_buffer* take(PyObject* o) {
    Py_buffer* v;
    if (n_ < kInline) {
      v = &inline_[n_];
    } else {
      more_.push_back(std::make_unique<Py_buffer>());  // before the view: a failure leaks nothing
      v = more_.back().get();
    }
    if (PyObject_GetBuffer(o, v, PyBUF_RECORDS_RO) != 0) {
      if (n_ >= kInline) more_.pop_back();
      return nullptr;
    }
    ++n_;
    return v;
  }

  // Releases every view (the body is done with them).
  void release() {
    for (size_t i = 0; i < n_; ++i) PyBuffer_Release(i < kInline ? &inline_[i] : more_[i - kInline].get());
    n_ = 0;
    more_.clear();
  }

 private:
  // A view's address is stable while it is live: the first ones in place,
  // the others each in a block of its own.
  static constexpr size_t kInline = 4;
  Py_buffer inline_[kInline];
  std::vector<std::unique_ptr<Py_buffer>> more_;
  size_t n_ = 0;
};

}  // namespace tallix::py
