// The moment classes: MomentsF64, Moments4F64, CovF64, WeightedMomentsF64
// and PnMomentsF64. Statistics return Stat<double>; a StatError becomes
// ValueError named after it.
#include "batch.h"
#include "classdef.h"
#include "extend.h"
#include "moments.h"
#include "state_hash.h"

namespace tallix::py {

using MomentsF64 = PyClass<Moments, "MomentsF64">;

using Moments4F64 = PyClass<Moments4, "Moments4F64">;

using CovF64 = PyClass<Cov, "CovF64">;

using WeightedMomentsF64 = PyClass<WeightedMoments, "WeightedMomentsF64">;

using PnMomentsF64 = PyClass<PnMoments, "PnMomentsF64">;

namespace {

// The fixed-size byte form of C's state as a new instance.
template <class C>
New<C> state_from_bytes(BytesArg b) {
  using S = typename C::State;
  // The record has one fixed size per state type, so the length is checked first and from_bytes()
  // is handed exactly kRecordSize bytes.
  if (b.v.size() != S::kRecordSize) raise_value(kWrongByteLength);
  return New<C>{defined(from_bytes<S>(b.v))};
}

// Only s is taken for modification; o is read through a const reference.
template <class C>
void merge_state(Mut<C> s, const In<C>& o) {
  s->merge(*o);
}

// Writes the same bytes that pickling stores through state_bytes(), so from_bytes accepts either.
template <class C>
Bytes state_to_bytes(Ro<C> s) {
  return to_bytes(*s);
}

// Hashes the byte form, so two states with equal bytes have equal hashes however their values
// arrived.
template <class C>
Bytes state_digest(Ro<C> s) {
  return state_hash(to_bytes(*s));
}

// The same bytes as state_to_bytes(), but taking the plain state, which is the form
// moment_extras() passes to add_pickling().
template <class S>
Bytes state_bytes(const S& s) {
  return to_bytes(s);
}

// Has to stay equal to state_digest(): the Dask token and the public state_hash method are meant
// to be one hash of one byte form.
template <class S>
Bytes state_hash_of(const S& s) {
  return state_hash(to_bytes(s));
}

// "count=3 mean=1.5" (the mean only when it is defined).
template <class S>
std::string describe_moments(const S& s) {
  std::string out;
  // The choice is made at compile time, so a state with count() needs no live_count(). A live
  // count without a value adds no field.
  if constexpr (requires { s.count(); })
    out = "count=" + std::to_string(s.count());
  else if (auto n = s.live_count())
    out = "live_count=" + std::to_string(*n);
  if constexpr (requires { mean(s); }) {
    // A statistic without a value is left out rather than raised, since a repr should work on any
    // state.
    if (auto m = mean(s)) out += " mean=" + float_repr(*m);
  } else if constexpr (requires { covariance(s); }) {
    // Reached only by states for which mean(s) does not compile. Two points with a covariance of
    // 2.5 read "count=2 covariance=2.5".
    if (auto c = covariance(s)) out += " covariance=" + float_repr(*c);
  }
  return out;
}

// Pickling and the Dask token both start from to_bytes(), so a change to the byte form alters
// stored pickles and tokens together.
template <class C>
ClassExtras moment_extras() {
  using S = typename C::State;
  ClassExtras x;
  add_pickling<C, &state_bytes<S>, &state_from_bytes<C>>(x);
  add_repr<C, &describe_moments<S>>(x);
  add_dask_token<C, &state_hash_of<S>>(x);
  return x;
}

// The methods every moment class shares: merge, the byte form and its hash.
template <class C>
std::vector<PyMethodDef> with_common(std::vector<PyMethodDef> methods) {
  // Goes in right after the first entry, so each list passed in must be non-empty and begins with
  // add: add, extend, count becomes add, merge, extend, count.
  methods.insert(methods.begin() + 1, method<C, "merge", "o", &merge_state<C>>());
  methods.push_back(method<C, "to_bytes", "", &state_to_bytes<C>>());
  // The function pickling restores with, so both routes apply the same length check.
  methods.push_back(method<C, "from_bytes", "b", &state_from_bytes<C>>());
  methods.push_back(method<C, "state_hash", "", &state_digest<C>>());
  return methods;
}

// variance divides by n and sample_variance by n - 1. For 1, 2, 3, 4 the squared deviations sum to
// 5, so they give 1.25 and 5/3, and stddev is the root of 1.25. with_common() brings the seven
// methods listed here to eleven.
const int kMomentsF64 = register_class<MomentsF64, "", +[]() { return Moments{}; }>(
    5, with_common<MomentsF64>({
           method<MomentsF64, "add", "x", +[](Mut<MomentsF64> s, double x) { s->add(x); }>(),
           method<MomentsF64, "extend", "xs",
                  +[](Mut<MomentsF64> s, const Floats& xs) { add_all(*s, xs.span()); }, kExtendDoc>(),
           method<MomentsF64, "count", "", +[](Ro<MomentsF64> s) { return s->count(); }>(),
           method<MomentsF64, "mean", "", +[](Ro<MomentsF64> s) { return mean(*s); }>(),
           method<MomentsF64, "variance", "", +[](Ro<MomentsF64> s) { return variance(*s); }>(),
           method<MomentsF64, "sample_variance", "", +[](Ro<MomentsF64> s) { return sample_variance(*s); }>(),
           method<MomentsF64, "stddev", "", +[](Ro<MomentsF64> s) { return stddev(*s); }>(),
       }),
    moment_extras<MomentsF64>());

// skewness and skewness_squared are separate readouts of one state, and so are kurtosis and
// excess_kurtosis. By the usual definition the excess is the kurtosis less 3, so 1.5 goes with
// -1.5.
const int kMoments4F64 = register_class<Moments4F64, "", +[]() { return Moments4{}; }>(
    6, with_common<Moments4F64>({
           method<Moments4F64, "add", "x", +[](Mut<Moments4F64> s, double x) { s->add(x); }>(),
           method<Moments4F64, "extend", "xs",
                  +[](Mut<Moments4F64> s, const Floats& xs) { add_all(*s, xs.span()); }, kExtendDoc>(),
           method<Moments4F64, "count", "", +[](Ro<Moments4F64> s) { return s->count(); }>(),
           method<Moments4F64, "mean", "", +[](Ro<Moments4F64> s) { return mean(*s); }>(),
           method<Moments4F64, "variance", "", +[](Ro<Moments4F64> s) { return variance(*s); }>(),
           method<Moments4F64, "kurtosis", "", +[](Ro<Moments4F64> s) { return kurtosis(*s); }>(),
           method<Moments4F64, "excess_kurtosis", "", +[](Ro<Moments4F64> s) { return excess_kurtosis(*s); }>(),
           method<Moments4F64, "skewness_squared", "",
                  +[](Ro<Moments4F64> s) { return skewness_squared(*s); }>(),
           method<Moments4F64, "skewness", "", +[](Ro<Moments4F64> s) { return skewness(*s); }>(),
       }),
    moment_extras<Moments4F64>());

// Each observation is a pair, so both add and extend take x before y, and slope and intercept
// depend on that order.
const int kCovF64 = register_class<CovF64, "", +[]() { return Cov{}; }>(
    7, with_common<CovF64>({
           method<CovF64, "add", "x, y", +[](Mut<CovF64> s, double x, double y) { s->add(x, y); }>(),
           method<CovF64, "extend", "xs, ys",
                  +[](Mut<CovF64> s, const Floats& xs, const Floats& ys) {
                    // Checked before the state is touched, so three xs with two ys add nothing,
                    // not even the first two pairs.
                    check_pair_lengths("extend() requires xs and ys of equal length", xs.size(), ys.size());
                    add_all(*s, xs.span(), ys.span());
                  },
                  kExtendXYDoc>(),
           method<CovF64, "count", "", +[](Ro<CovF64> s) { return s->count(); }>(),
           method<CovF64, "covariance", "", +[](Ro<CovF64> s) { return covariance(*s); }>(),
           method<CovF64, "slope", "", +[](Ro<CovF64> s) { return slope(*s); }>(),
           method<CovF64, "intercept", "", +[](Ro<CovF64> s) { return intercept(*s); }>(),
           method<CovF64, "r_squared", "", +[](Ro<CovF64> s) { return r_squared(*s); }>(),
           method<CovF64, "correlation", "", +[](Ro<CovF64> s) { return correlation(*s); }>(),
       }),
    moment_extras<CovF64>());

// The second argument is the weight of the first. Swapping them would still compile, since both
// are doubles, but would give another state.
const int kWeightedMomentsF64 = register_class<WeightedMomentsF64, "", +[]() { return WeightedMoments{}; }>(
    8, with_common<WeightedMomentsF64>({
           method<WeightedMomentsF64, "add", "x, w",
                  +[](Mut<WeightedMomentsF64> s, double x, double w) { s->add(x, w); }>(),
           method<WeightedMomentsF64, "extend", "xs, ws",
                  +[](Mut<WeightedMomentsF64> s, const Floats& xs, const Floats& ws) {
                    // As in CovF64, unequal lengths are refused before any value is added.
                    check_pair_lengths("extend() requires xs and ws of equal length", xs.size(), ws.size());
                    add_all(*s, xs.span(), ws.span());
                  },
                  kExtendPairsDoc>(),
           method<WeightedMomentsF64, "count", "", +[](Ro<WeightedMomentsF64> s) { return s->count(); }>(),
           method<WeightedMomentsF64, "mean", "", +[](Ro<WeightedMomentsF64> s) { return mean(*s); }>(),
           method<WeightedMomentsF64, "variance", "", +[](Ro<WeightedMomentsF64> s) { return variance(*s); }>(),
       }),
    moment_extras<WeightedMomentsF64>());

// Values can be taken out again here, so the size is read as live_count and there is no count.
// extend fills s->added directly and leaves removals alone, whereas add and remove go through the
// state's own methods.
const int kPnMomentsF64 = register_class<PnMomentsF64, "", +[]() { return PnMoments{}; }>(
    9, with_common<PnMomentsF64>({
           method<PnMomentsF64, "add", "x", +[](Mut<PnMomentsF64> s, double x) { s->add(x); }>(),
           method<PnMomentsF64, "extend", "xs",
                  +[](Mut<PnMomentsF64> s, const Floats& xs) { add_all(s->added, xs.span()); },
                  "Adds every value of xs in order; the same state as calling add() on each (removes nothing).">(),
           method<PnMomentsF64, "remove", "x", +[](Mut<PnMomentsF64> s, double x) { s->remove(x); }>(),
           method<PnMomentsF64, "live_count", "",
                  +[](Ro<PnMomentsF64> s) {
                    auto n = s->live_count();
                    // A live count without a value becomes an exception here, and
                    // raise_undefined() must not return because n is dereferenced next. mean and
                    // variance hand their Stat back as it is.
                    if (!n) raise_undefined();
                    return *n;
                  }>(),
           method<PnMomentsF64, "mean", "", +[](Ro<PnMomentsF64> s) { return mean(*s); }>(),
           method<PnMomentsF64, "variance", "", +[](Ro<PnMomentsF64> s) { return variance(*s); }>(),
       }),
    moment_extras<PnMomentsF64>());

}  // namespace
}  // namespace tallix::py
