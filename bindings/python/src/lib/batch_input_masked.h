// The masked-array reader: pandas' masked arrays (the nullable dtypes
// Float64, Float32, Int8 to UInt64, boolean), a numpy array of values and a
// numpy array of bools, the mask, True where the element is NA. Both are
// read in place, through their buffers, instead of through pandas' Arrow
// export (which copies). A batch input refuses the first NA as a null; the
// one-shot reductions (reduce.h) read the mask to skip them.
//
// The two arrays are pandas' attributes `_data` and `_mask` of the masked
// array (a Series' or an Index's `.array`), read only from pandas 1.0 on
// (where they have held these since) and only when both are 1-D numpy
// buffers of equal length; anything else is left to the Arrow interface.
#pragma once

#include <cstddef>
#include <optional>

#include "batch_input_buffer.h"
#include "batch_input_reader.h"
#include "py.h"

namespace tallix::py {

struct MaskedParts {
  Ref data;  // the values, a 1-D numpy array (NA elements hold any value)
  Ref mask;  // 1-D numpy bool array, True = NA
};

// 1 when o is, or holds (a Series or Index), a pandas masked array whose
// parts are set in `out`; 0 when not (nothing set); -1 with an exception set.
int masked_parts(PyObject* o, MaskedParts& out);

// The first set element of a 1-D buffer of one-byte elements (a mask), or
// nothing; -1 in `failed` with an exception set when the buffer cannot be
// read.
std::optional<size_t> first_set(PyObject* mask, bool& failed);

// The first set byte among n bytes at p, stride `stride` (a mask's NAs).
std::optional<size_t> first_set(const char* p, ptrdiff_t stride, size_t n);

// A masked array as a batch input: its values in place (a buffer reader),
// once its mask shows no NA.
class MaskedReader {
 public:
  enum Took {
    kTaken,
    kNotMasked,  // not a masked array: nothing set, o is another reader's
    kFailed,     // an exception is set
  };
  Took take(PyObject* o, const Want& want);
  bool open(Views& views, const Want& want, Batch& out) { return data_.open(views, want, out); }

 private:
  BufferReader data_;
};

}  // namespace tallix::py
