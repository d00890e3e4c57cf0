#include "states/fast.h"

#include "states/batch.h"

namespace tallix {

void FastSum::extend(std::span<const double> xs) { add_all(acc, xs); }

}  // namespace tallix
