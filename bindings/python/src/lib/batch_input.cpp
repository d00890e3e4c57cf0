/*
 * Chooses one reader for an input and keeps it in a variant, so that open() later goes to
 * whichever reader accepted the input in take(). take_any() tries the kinds of input in a fixed
 * order, and a buffer or masked reader that declines is cleared before the next is tried. Rows of
 * a sequence and columns of a frame come back through kNested as column inputs of their own, so
 * the same choice is made again for each.
 */
#include "batch_input.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallix::py {

namespace {

// The rows of a sequence of rows, each converted as a column of its own and
// copied (its buffer, if any, is read and released at once: no Python code
// runs in between).
bool read_row(PyObject* row, std::vector<double>& out) {
  BatchInput in(kColumn);
  if (!in.take(row)) return false;
  Views views;
  // A failed open() sets no exception, so the error is set here, once the views are released.
  if (!in.open(views)) {
    views.release();
    return refuse_changed();
  }
  const Column& c = in.column();
  // Rows are appended: with 3 values in `out` and a row of chunks of 2 and 1, `out` grows to 6 and
  // the chunks land at 3 and 5.
  size_t k = out.size();
  out.resize(k + c.size());
  for (const Chunk& ch : c.chunks()) {
    read_chunk(ch, 0, ch.n, out.data() + k);
    k += ch.n;
  }
  return true;
}

// The columns of a frame, each a batch input of its own.
struct FramePart final : ColumnPart {
  BatchInput in;
  explicit FramePart(std::string label) : in(kColumn, std::move(label)) {}
  bool take(PyObject* o) override { return in.take(o); }
  bool open(Views& views) override { return in.open(views); }
  const Column& column() const override { return in.column(); }
};

std::unique_ptr<ColumnPart> frame_part(std::string label) { return std::make_unique<FramePart>(std::move(label)); }

constexpr Nested kNested{read_row, frame_part};

}  // namespace

bool BatchInput::take_any(PyObject* o, bool allow_array) {
  const Want w = want();
  // A str is itself a sequence and would otherwise reach the sequence reader below.
  if (PyUnicode_Check(o)) return refuse_str(o, dims_);
  if (PyList_Check(o) || PyTuple_Check(o)) return reader_.emplace<SequenceReader>().take(o, w, kNested);
  if (PyObject_CheckBuffer(o) && trusted_exporter(o)) {
    auto& buffer = reader_.emplace<BufferReader>();
    switch (buffer.take(o, w)) {
      case BufferReader::kTaken:
        return true;
      case BufferReader::kFailed:
        return false;
      case BufferReader::kObjects: {
        // Held in a local because the next emplace destroys the reader that `buffer` refers to.
        const std::vector<Py_ssize_t> shape = buffer.objects_shape();
        return reader_.emplace<SequenceReader>().take_objects(o, w, shape);
      }
      case BufferReader::kNotReadable:
        reader_.emplace<std::monostate>();
        break;
    }
  }
  switch (reader_.emplace<MaskedReader>().take(o, w)) {
    case MaskedReader::kTaken:
      return true;
    case MaskedReader::kFailed:
      return false;
    case MaskedReader::kNotMasked:
      reader_.emplace<std::monostate>();
      break;
  }
  // False when reading the result of __array__, so a result that has __array__ too cannot recurse
  // without end.
  const bool has_array = allow_array && PyObject_HasAttrString(o, "__array__");
  if (has_array) {
    switch (array_like(o)) {
      case ArrayLike::kError:
        return false;
      case ArrayLike::kArray:
        return take_array(o);
      case ArrayLike::kFrame:
        return reader_.emplace<FrameReader>().take(o, w, kNested);
      case ArrayLike::kOther:
        break;
    }
  }
  if (ArrowReader::offered_by(o)) return reader_.emplace<ArrowReader>().take(o, w);
  if (has_array) return take_array(o);
  if (!PySequence_Check(o)) return refuse_type(o, dims_);
  return reader_.emplace<SequenceReader>().take(o, w, kNested);
}

bool BatchInput::take_array(PyObject* o) {
  Ref arr{PyObject_CallMethod(o, "__array__", nullptr)};
  if (!arr) return false;
  return take_any(arr.get(), false);
}

bool BatchInput::open(Views& views) {
  const Want w = want();
  return std::visit(
      [&](auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>)
          return false;
        else
          return r.open(views, w, out_);
      },
      reader_);
}

}  // namespace tallix::py
