// Why a statistic has no value, and the value-or-error type every readout
// returns. Kept apart from exact.h so that code which only passes results on
// (the module layer, the golden driver) does not see the big-integer library.
#pragma once

#include <cstdint>
#include <string_view>

#include "exact/expected.h"

namespace tallix {

// The declaration order is the code.
enum class StatError : uint8_t { Empty = 0, NonFinite = 1, ExactnessLost = 2, Degenerate = 3 };

// The kind's name, which is also its Python message.
constexpr std::string_view stat_error_name(StatError e) {
  switch (e) {
    case StatError::Empty: return "Empty";
    case StatError::NonFinite: return "NonFinite";
    case StatError::ExactnessLost: return "ExactnessLost";
    case StatError::Degenerate: return "Degenerate";
  }
  return "Degenerate";
}

template <class T>
using Stat = Expected<T, StatError>;

}  // namespace tallix
