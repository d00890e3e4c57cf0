// Arrow data taken through the PyCapsule interface (__arrow_c_array__,
// __arrow_c_stream__) and read in place through the Arrow C data interface:
// pyarrow arrays, chunked arrays, record batches and tables, polars series
// and frames, and any other producer. Nothing of pyarrow is needed.
//
// A primitive array (or a stream of them) is one column whose chunks are the
// arrays; a struct array (a record batch; a stream of them is a table) is a
// table whose columns are its children. The numeric types become chunks
// (columns.h) pointing into the producer's buffers; everything else is
// refused naming its type, and a null (a validity bitmap's cleared bit, or
// the null type) is refused naming its position. The producer's data stays
// alive, untouched, until the ArrowData is destroyed, when the release
// callbacks run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columns/columns.h"
#include "py.h"

namespace tallix::py {

// The structures of the Arrow C data interface, laid out as every producer
// lays them out (a stable ABI shared across libraries).
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// What messages call the values of an Arrow type: "Arrow type 'string'".
// The element type of a primitive Arrow format ("g", "i", "b", ...), or
// nothing for any other format.
std::optional<Elem> arrow_elem(std::string_view format);

std::string arrow_kind(const ArrowSchema& s);

class ArrowData {
 public:
  ArrowData() = default;
  ArrowData(const ArrowData&) = delete;
  ArrowData& operator=(const ArrowData&) = delete;
  ArrowData(ArrowData&& o) noexcept;
  ArrowData& operator=(ArrowData&&) = delete;
  ~ArrowData();

  // Whether o offers the PyCapsule interface.
  static bool offered_by(PyObject* o);

  // Imports o's data (its __arrow_c_array__, else its __arrow_c_stream__,
  // whose arrays are all taken now). False with an exception set when the
  // producer fails, or with ValueError naming the field at fault when a
  // structure is malformed (checked before any of its pointers is followed).
  // The producer's release callbacks run on this thread, with the
  // interpreter lock held and any pending exception set aside.
  bool import(PyObject* o);

  // A struct array: a table whose columns are its children.
  bool is_table() const;
  size_t rows() const { return rows_; }
  size_t width() const;

  // The columns (one for a primitive array), read in place. False with
  // TypeError set for a type that has no float value or for a null (a
  // primitive array's places named as those of the table column `label`,
  // when given). With `validity`, nulls are taken instead: each column's
  // validity goes there as a column of its own (1 valid, 0 null), and a
  // null's value is whatever its slot holds.
  bool columns(std::vector<Column>& out, const std::string* label = nullptr,
               std::vector<Column>* validity = nullptr) const;

  // The schema and the chunks (none empty), for the readers of other kinds
  // of columns (key_input.h).
  const ArrowSchema& schema() const { return schema_; }
  const std::vector<ArrowArray>& arrays() const { return arrays_; }

 private:
  bool import_from(PyObject* o, Ref (&held)[2]);

  ArrowSchema schema_{};
  std::vector<ArrowArray> arrays_;  // the chunks, in order (none empty)
  size_t rows_ = 0;
};

}  // namespace tallix::py
