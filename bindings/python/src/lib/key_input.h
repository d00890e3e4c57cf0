// The key-column converter: the keys of a keyed map's extend (api::Keys, a
// KeyColumn of key_column.h) from every kind of input that holds strings.
//
// Kinds of input, in this order of preference:
//   1. a list or tuple of str: each distinct object's UTF-8 taken once
//      (items are deduplicated by identity, then by their bytes);
//   2. a pandas Categorical (or a Series, Index of dtype 'category'): its
//      codes read in place, its categories (str) taken once each;
//   3. the buffer of a numpy array: str_ ('<U') items read in place (each
//      distinct item converted once, by the body), object arrays of str as
//      in 1;
//   4. an object that declares a numpy dtype (a pandas Series or Index of
//      object dtype): its __array__, as in 3;
//   5. the Arrow PyCapsule interface: string, large_string, string_view and
//      dictionary arrays of them (pyarrow, polars String/Categorical/Enum,
//      pandas with Arrow dtypes), read in place;
//   6. __array__ of any other object, as in 3; then any other sequence of
//      str, item by item.
// Keys of another kind (integers, floats, bytes, ...) are refused with a
// TypeError naming their type and how to convert them; a null (None, NaN,
// pandas' NA, a -1 code, an Arrow null) with the TypeError of a null value
// naming its index. Arrow keys are checked where they are read (key_column.h).
//
// Two steps, as for the batch inputs (views.h): take() may run Python code
// and holds no buffer view; open() takes the views and runs none.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow.h"
#include "states/key_column.h"
#include "py.h"
#include "views.h"

namespace tallix::py {

class KeyInput {
 public:
  KeyInput() = default;
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Step 1; false with an exception set when o cannot be converted.
  bool take(PyObject* o);
  // Step 2 (runs no Python code); false, with nothing set, when a buffer no
  // longer has the type it had in step 1.
  bool open(Views& views);

  const KeyColumn& column() const { return column_; }

 private:
  enum class Kind { None, Owned, Ucs4, Categorical, Arrow };

  bool take_any(PyObject* o, bool allow_array);
  int take_buffer(PyObject* o);  // 1 taken, 0 not a readable buffer (nothing set), -1 error
  bool take_items(PyObject* o);
  bool take_categorical(PyObject* cat);
  bool take_arrow(PyObject* o);
  bool take_arrow_strings(const ArrowSchema& s, const ArrowArray& a, KeyChunk& c);
  // The code of a str item (Owned), refusing anything else naming `index`.
  // `by_identity`: the item is held by its container while the codes are
  // taken (no Python code runs), so its identity may stand for its bytes.
  bool code_of_item(PyObject* item, size_t index, bool by_identity, uint32_t& code);
  // The UTF-8 of a str item, held until the call ends.
  bool utf8_of_item(PyObject* item, size_t index, std::string_view& out);

  Kind kind_ = Kind::None;
  // Owned: one code per row into dict_; Categorical: dict_ is the categories.
  std::vector<uint32_t> codes_;
  std::vector<std::string_view> dict_;
  std::vector<Ref> holds_;  // the str objects whose UTF-8 dict_ points into
  // Identity and byte tables of the items met (Owned).
  struct Ids;
  struct IdsDeleter {
    void operator()(Ids* p) const;
  };
  std::unique_ptr<Ids, IdsDeleter> ids_;
  // Ucs4, Categorical: the exporter whose buffer step 2 reads, and its element type.
  Ref exporter_;
  Elem elem_ = Elem::U32;
  size_t width_ = 0;
  // Arrow: the imported data, the dictionaries' and views' descriptions.
  ArrowData arrow_;
  std::deque<KeyChunk> dict_chunks_;
  std::deque<std::vector<const char*>> buffers_;
  std::deque<std::vector<int64_t>> sizes_;

  KeyColumn column_;
};

}  // namespace tallix::py
