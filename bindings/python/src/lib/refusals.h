// The refusals that every kind of batch input shares (defined with the
// batch-input converter, batch_input.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace tallix::py {

// The TypeErrors of batch inputs (errors.h), each returning false: values of
// a kind without float values (`column`: the table column they are in, if
// any) and a null at `index` (of `column`, if any).
bool refuse_kind(const std::string* column, const std::string& kind);
bool refuse_null(const std::string* column, size_t index);

}  // namespace tallix::py
