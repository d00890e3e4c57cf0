// Internal invariants. A precondition or invariant that does not hold is a
// bug, never bad data (data is checked and refused with values): ensure()
// throws InternalFailure, the call is abandoned before anything changes, and
// the module layer reports it as its internal-failure exception (BaseException)
// after writing the source location to standard error.
#pragma once

#include <source_location>
#include <string>

namespace tallix {

struct InternalFailure {
  std::string message;
  std::source_location where;
};

inline void ensure(bool cond, const char* message, std::source_location where = std::source_location::current()) {
  if (!cond) [[unlikely]]
    throw InternalFailure{message, where};
}

}  // namespace tallix
