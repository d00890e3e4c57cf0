// The module's classes and functions, in the order in which the module adds
// them (and lists them in __all__). Both front ends read this table; an
// entry is a class of a group file or a module function.
#pragma once

#include <string_view>

#include "covmat_classes.h"
#include "declare.h"
#include "dist_classes.h"
#include "dot_classes.h"
#include "fast_classes.h"
#include "keyed_classes.h"
#include "moment_classes.h"
#include "replicated_classes.h"
#include "sum_classes.h"

namespace tallix::api {

template <class E>
inline constexpr bool is_function = std::is_base_of_v<FunctionTag, E>;

template <class E>
constexpr bool methods_distinct() {
  if constexpr (is_function<E>)
    return true;
  else
    return names_distinct(MethodsOf<E>{});
}

template <class... E>
struct Table : List<E...> {
  static_assert(names_distinct(List<E...>{}), "a name appears twice in the module table");
  static_assert((methods_distinct<E>() && ...), "a class declares a method twice");
};

using ModuleTable = Table<
    SumF64,
    SumF32,
    FastSumF64,
    DotF64,
    MomentsF64,
    Moments4F64,
    CovF64,
    WeightedMomentsF64,
    PnMomentsF64,
    CovMatrixF64,
    HistogramF64,
    ExtremaF64,
    SumMap,
    MomentsMap,
    ReplicatedSum,
    DeltasSum,
    DotFunction>;

}  // namespace tallix::api
