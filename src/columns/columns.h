// Columns of numbers held in memory that someone else owns (an array's
// buffer, Arrow data, or a vector of the caller's), read block by block as
// binary64: the batch input of every extend, dot and CovMatrixF64.extend.
//
// A column is a list of chunks. A chunk is n elements of one numeric type
// (Elem) placed at a fixed distance in bytes from one another (the stride,
// of any sign, including 0), in the machine's byte order or the other one,
// or n bits of a bit-packed boolean array (least significant bit first).
// Each element is read as the binary64 that the interpreter's float() gives
// for the same number: floats widen exactly, integers round to nearest with
// ties to even (as float(int) does), booleans are 0 and 1.
//
// Reading (Walker): one or several columns of equal length are handed over
// together, one block at a time, every column's block of the same length: a
// chunk of native binary64 values laid end to end is handed over in place;
// any other run is converted into the walker's scratch space, a block of at
// most kBlock values per column. The walker reads every element once (a
// caller that reads a block several times asks for copies, Reading::Copied,
// so that its reads are of the copy), and nothing here knows the
// interpreter: a walker runs on plain memory and may run while the
// interpreter does other work.
//
// A table is a list of columns of the same length: a matrix of n rows
// (observations) by `width` columns (variables), whatever its layout in
// memory; a row-major array is `width` columns with a stride of a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tallix {

// The element types of a chunk.
enum class Elem : uint8_t {
  F64,
  F32,
  F16,
  LongDouble,  // the C long double of this machine
  I8,
  I16,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  Bool,  // one byte: zero is 0.0, anything else 1.0
  Bits,  // one bit of a bit-packed array
};

// The size in bytes of one element (0 for Bits).
size_t elem_size(Elem e);

// n elements: element i at base + i * stride bytes (Bits: bit `bit + i` of
// the bytes from base on, least significant bit first).
struct Chunk {
  const void* base = nullptr;
  ptrdiff_t stride = 0;
  size_t n = 0;
  Elem elem = Elem::F64;
  bool swapped = false;  // the bytes of each element in the other order than the machine's
  uint8_t bit = 0;       // Bits: the bit of element 0 in base's byte (0 to 7)

  // Native binary64 values laid end to end, readable in place.
  bool in_place() const;
};

class Column {
 public:
  Column() = default;
  // The values of v, in place (v must outlive the column).
  explicit Column(std::span<const double> v);

  Column(const Column& o) { *this = o; }
  Column& operator=(const Column& o);
  Column(Column&&) noexcept = default;
  Column& operator=(Column&&) noexcept = default;

  // Appends a chunk (empty ones are dropped).
  void append(const Chunk& c);

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const Chunk> chunks() const {
    return more_.empty() ? std::span<const Chunk>(&first_, n_ ? 1 : 0) : std::span<const Chunk>(more_);
  }
  // All the values, when they are native binary64 values laid end to end in
  // one chunk (or none): readable in place at once.
  std::optional<std::span<const double>> in_place() const;

  // Every value, in a vector of its own.
  std::vector<double> values() const;

 private:
  Chunk first_;              // the only chunk of a column of one (most are)
  std::vector<Chunk> more_;  // all the chunks, when there are several
  size_t n_ = 0;
};

// n rows of `width` columns.
struct Table {
  std::vector<Column> columns;  // width columns of n values each
  size_t n = 0;
  size_t width = 0;
  // A sequence of rows whose row `index` has `length` values, not `width`:
  // the rows before it were taken, nothing after it.
  struct Ragged {
    size_t index;
    size_t length;
  };
  std::optional<Ragged> ragged;

  // The table of n rows laid out one after another in v (row i is
  // v[i * width .. (i + 1) * width)); v must outlive the table.
  static Table of_rows(const double* v, size_t n, size_t width);
};

// Hands over the values of columns of equal length, block by block.
//
//   Walker w(cols);                  // allocates the scratch space
//   while (size_t m = w.next())      // m values of each column
//     use(w.block(0), ..., m);       // valid until the next call
//
// next() allocates nothing: the scratch space is allocated (std::bad_alloc)
// before anything is read, so a caller that changes its state only inside
// the loop changes nothing when construction fails. A Range selects a part
// of the columns (a slice for one worker).
class Walker {
 public:
  // Values per column per block, converted ones at most.
  static constexpr size_t kBlock = size_t{1} << 13;

  // How values are handed over: in place where they can be, or always
  // copied (for a caller that reads each block several times: the copy is
  // the one read of each element).
  enum class Reading { InPlace, Copied };

  // Blocks of at most max_block values (in place ones included), and of at
  // most `converted` values when a column is converted.
  explicit Walker(std::span<const Column* const> cols, size_t max_block = SIZE_MAX, size_t converted = kBlock,
                  Reading reading = Reading::InPlace);
  // The values at positions [begin, end) only. Precondition
  // (InternalFailure otherwise): every column has at least `end` values.
  struct Range {
    size_t begin, end;
  };
  Walker(std::span<const Column* const> cols, Range range, size_t max_block = SIZE_MAX, size_t converted = kBlock,
         Reading reading = Reading::InPlace);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The length of the next block (0 when every value has been handed over).
  size_t next();
  // Column j's values of the current block.
  const double* block(size_t j) const { return blocks_[j]; }
  // All columns' values of the current block, in column order.
  std::span<const double* const> blocks() const { return blocks_; }

 private:
  struct Cursor {
    const Column* col;
    size_t chunk = 0;  // current chunk
    size_t at = 0;     // position in it
  };
  void seek(Cursor& c, size_t pos);
  // Moves c on by m values within its current chunk (onto the next chunk at
  // its end).
  static void advance(Cursor& c, size_t m);
  // Converts m values of c from its position on into out, advancing it.
  static void gather(Cursor& c, size_t m, double* out);

  std::vector<Cursor> cursors_;
  std::vector<const double*> blocks_;
  std::unique_ptr<double[]> scratch_;  // cap_ values per column
  // The columns gathered for the current block, and their sources and
  // destinations when gathered together (allocated once, at construction).
  std::vector<size_t> gathered_;
  std::vector<const char*> bases_;
  std::vector<double*> outs_;
  size_t cap_ = 0;               // values per converted block
  size_t max_block_ = 0;
  bool in_place_ = true;
  size_t left_ = 0;  // values of each column still to hand over
};

// Converts m elements of c, from element `from` on, into out.
void read_chunk(const Chunk& c, size_t from, size_t m, double* out);

}  // namespace tallix
