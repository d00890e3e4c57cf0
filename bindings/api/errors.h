// Every fixed message of the module, and the failures a method reports.
//
// Failures are plain C++ values thrown by method bodies and by the shared
// machinery (declare.h); the module layer turns them into Python exceptions
// (bindings/python/src/lib/exceptions.cpp) and the golden driver into result
// tokens. Nothing here knows Python.
//   Refused          a failure the caller caused: ValueError or OverflowError
//                    with one of the fixed messages below;
//   InternalFailure  an internal invariant that does not hold (invariant.h;
//                    for example paired inputs of unequal length): the call
//                    is abandoned before any state changes and reported as
//                    the module's internal-failure exception.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "exact/invariant.h"
#include "exact/stat.h"

namespace tallix::api {

// ---- Messages ---------------------------------------------------------------

inline constexpr const char* kUndefined = "undefined (insufficient data or invalid input)";
inline constexpr const char* kWrongByteLength = "wrong byte length";
inline constexpr const char* kTooLargeToEncode = "state too large for its encoded form";
inline constexpr const char* kBadEdges = "edges must be sorted, finite, len>=2";
inline constexpr const char* kEdgesDiffer = "histograms with different edges cannot be merged";
inline constexpr const char* kDimensionTooLarge = "dimension too large for a covariance matrix";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kInitialisedTwice = "tallix may only be initialised once per interpreter process";
inline constexpr const char* kNotMainInterpreter = "tallix can only be imported in the main interpreter";
inline constexpr const char* kStrIsNotASequence = "a str cannot be converted to a sequence of floats";
inline constexpr const char* kNameNotStr = "__name__ must be a str";

// Batch inputs (raised by bindings/python/src/lib/batch_input_refusals.cpp,
// and the Arrow ones by arrow.cpp), printf-style: a shape is written
// "(3, 2)"; a place "index 5" in a column, "row 5 of column 'b'" in a table;
// a kind "dtype 'complex128'", "Arrow type 'string'", and in a table "column
// 'b' (dtype 'complex128')".
inline constexpr const char* kExpectedColumn = "expected a one-dimensional sequence of floats, got shape %s";
inline constexpr const char* kExpectedTable =
    "expected a two-dimensional table of floats (rows by columns), got shape %s";
inline constexpr const char* kNoFloatValue = "values of %s have no float value";  // kind
inline constexpr const char* kObjectItem =
    "the item at %s (dtype 'object') has no float value: %s";  // place, the item's error
inline constexpr const char* kNull = "null at %s: nulls must be dropped or filled first";  // place
inline constexpr const char* kArrowFailed = "the Arrow producer failed: %s";
inline constexpr const char* kArrowMalformed = "malformed Arrow data: %s";
inline constexpr const char* kArrowNotCapsules = "__arrow_c_array__ must return a pair of capsules";
inline constexpr const char* kBufferChanged = "the array changed while the other arguments were converted";

// Key columns (the keyed maps' extend; bindings/python/src/lib/key_input.cpp):
// a kind as for batch inputs ("dtype 'int64'", "Arrow type 'int64'", "type
// 'bytes'"); a place "index 5".
inline constexpr const char* kKeysNotStr =
    "keys must be str, not %s: convert them first, for example with .astype(str) or map(str, ...)";
inline constexpr const char* kKeyItemNotStr =
    "keys must be str, but the key at index %zu is of type '%s': convert the keys first, for example with "
    ".astype(str) or map(str, ...)";
inline constexpr const char* kKeyNotUtf8 = "argument 'keys': the key at index %zu is not valid UTF-8";
inline constexpr const char* kNullKey = "argument 'keys': null at index %zu: nulls must be dropped or filled first";
inline constexpr const char* kKeysNotColumn = "keys must be one column of str, got %s";
inline constexpr const char* kKeyLengths = "keys and xs differ in length: %zu keys, %zu values";

// What "'T' object cannot be converted to 'WHAT'" names, besides class names.
inline constexpr const char* kSequenceType = "Sequence";
inline constexpr const char* kBytesType = "PyBytes";
inline constexpr const char* kKeyType = "PyString";
inline constexpr const char* kRowsType = "Rows";

// The one-shot reductions (tallix.sum, mean, var, std).
inline constexpr const char* kBadDdof = "ddof must be 0 or 1";
inline constexpr const char* kAxisOutOfBounds = "axis %zd is out of bounds for array of dimension %zd";
inline constexpr const char* kDuplicateAxis = "duplicate value in 'axis'";
inline constexpr const char* kDimNeedsDataArray = "dim= names dimensions of an xarray DataArray only";
inline constexpr const char* kAxisAndDim = "give axis= or dim=, not both";
inline constexpr const char* kNoSuchDim = "%R is not a dimension of the DataArray; its dimensions are %R";
inline constexpr const char* kAtIndex = "while reducing the values at index %s of the result";
inline constexpr const char* kAtColumn = "while reducing column %s";
inline constexpr const char* kAtRow = "while reducing row %zu";

// Internal failures: the first words of the report (pair lengths follow).
inline constexpr const char* kDotLengths = "dot product requires equal-length slices";
inline constexpr const char* kXYLengths = "extend() requires xs and ys of equal length";
inline constexpr const char* kXWLengths = "extend() requires xs and ws of equal length";
inline constexpr const char* kTargetCount = "extend() requires as many targets as rows";
inline constexpr const char* kRowLength = "row length must equal dim()";
inline constexpr const char* kRowsLength = "rows must have dim() values each";
inline constexpr const char* kResultNotCreated = "failed to create the result object";
inline constexpr const char* kNoErrorSet = "error return without exception set";
inline constexpr const char* kUnknownException = "unknown C++ exception";

// ---- Failures ---------------------------------------------------------------

struct Refused {
  enum Kind { Value, Overflow, Type } kind;
  const char* message;  // one of the constants above, or a StatError name
  std::string text{};   // when not empty: the message, formatted from one of the constants
};

// A Refused whose message is `format` (printf-style, of the constants above)
// filled in with the arguments.
template <class... A>
[[noreturn]] void refuse_formatted(Refused::Kind kind, const char* format, A... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::snprintf(text.data(), text.size() + 1, format, args...);
  throw Refused{kind, format, std::move(text)};
}

using tallix::ensure;
using tallix::InternalFailure;

[[noreturn]] inline void raise_value(const char* message) { throw Refused{Refused::Value, message}; }
[[noreturn]] inline void raise_undefined() { raise_value(kUndefined); }
// ValueError named after the StatError (its name is a string literal).
[[noreturn]] inline void raise_stat(StatError e) { raise_value(stat_error_name(e).data()); }

// The value, or ValueError "undefined (...)" when there is none: a rejected
// byte record, a missing key, a readout with no defined value.
template <class T>
T defined(std::optional<T>&& v) {
  if (!v) raise_undefined();
  return std::move(*v);
}

// The value of a statistic, or ValueError named after its StatError.
template <class T>
T unwrap(Stat<T>&& s) {
  if (!s) raise_stat(s.error());
  return std::move(s).value();
}

// Paired inputs must have equal lengths: "WHAT (got A and B)" otherwise.
inline void check_pair_lengths(const char* what, size_t a, size_t b,
                               std::source_location where = std::source_location::current()) {
  if (a == b) [[likely]]
    return;
  throw InternalFailure{std::string(what) + " (got " + std::to_string(a) + " and " + std::to_string(b) + ")", where};
}

}  // namespace tallix::api
