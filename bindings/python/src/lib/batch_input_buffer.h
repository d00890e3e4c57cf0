// The buffer reader: the buffer of an exporter implemented in C (numpy
// arrays and their subclasses such as np.memmap, array.array, memoryview,
// bytes), read in place. Every real numeric format (float16/32/64, long
// double, signed and unsigned integers of 8 to 64 bits, bool) in any layout
// and byte order; other formats are refused naming their dtype, and the
// masked values of a numpy masked array as nulls. Object arrays are left to
// the sequence reader.
#pragma once

#include <optional>
#include <vector>

#include "batch_input_reader.h"

namespace tallix::py {

// The integer element of `itemsize` bytes, signed or not; nothing for
// another size.
inline std::optional<Elem> integer_elem(size_t itemsize, bool is_signed) {
  switch (itemsize) {
    case 1:
      return is_signed ? Elem::I8 : Elem::U8;
    case 2:
      return is_signed ? Elem::I16 : Elem::U16;
    case 4:
      return is_signed ? Elem::I32 : Elem::U32;
    case 8:
      return is_signed ? Elem::I64 : Elem::U64;
    default:
      return std::nullopt;
  }
}

// Whether o's buffer export runs no Python code and yields what iterating o
// would: exporters implemented in C (the interpreter's types, numpy arrays,
// array.array, memoryview) and their subclasses that leave the buffer
// methods alone. Only these are read as buffers (views.h).
bool trusted_exporter(PyObject* o);

// The element type and byte order of a buffer format of numbers (struct
// module syntax, one item), or nothing for any other format.
struct NumberFormat {
  Elem elem;
  bool swapped;
};
std::optional<NumberFormat> number_format(const char* format, Py_ssize_t itemsize);

class BufferReader {
 public:
  enum Took {
    kTaken,
    kNotReadable,  // no readable buffer: nothing set, o is another reader's
    kObjects,      // an object array, of shape objects_shape()
    kFailed,       // an exception is set
  };
  // o must be a trusted exporter.
  Took take(PyObject* o, const Want& want);
  bool open(Views& views, const Want& want, Batch& out);

  const std::vector<Py_ssize_t>& objects_shape() const { return shape_; }

 private:
  Ref exporter_;
  Elem elem_ = Elem::F64;
  bool swapped_ = false;
  std::vector<Py_ssize_t> shape_;
};

}  // namespace tallix::py
