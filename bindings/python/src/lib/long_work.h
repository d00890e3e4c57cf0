// The module's runner of long work (work.h): without the interpreter lock,
// stopped by a pending signal.
#pragma once

#include "py.h"

namespace tallix::py {

// Makes the runner the one of every body's long work; false with an
// exception set when the main thread cannot be told (at module creation).
bool install_runner();

}  // namespace tallix::py
