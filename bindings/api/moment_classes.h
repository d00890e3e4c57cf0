// The moment classes: MomentsF64, Moments4F64, CovF64, WeightedMomentsF64
// and PnMomentsF64. Statistics return Stat<double>; a StatError becomes
// ValueError named after it.
#pragma once

#include "declare.h"
#include "states/moments.h"

namespace tallix::api {

// The fixed-size form of moments.h (S::kRecordSize bytes).
template <class S>
using MomentForm = Form<S, &to_bytes<S>, &from_bytes<S>, S::kRecordSize>;

// repr: "count=3 mean=1.5" (the mean, or the covariance, only when defined).
template <class S>
Fields describe_moments(const S& s) {
  Fields f;
  // Whether S has count() is settled at compile time. Without it S must offer live_count(), whose
  // result is tested before it is read, so a state with no such number just prints without the
  // field.
  if constexpr (requires { s.count(); })
    f.push_back({"count", s.count()});
  else if (auto n = s.live_count())
    f.push_back({"live_count", *n});
  // A type with mean(s) takes this branch even if covariance(s) compiles too; one with neither
  // still compiles and prints its count alone. The values 1, 1.5 and 2 give count=3 mean=1.5,
  // since 4.5 / 3 = 1.5.
  if constexpr (requires { mean(s); }) {
    // A statistic that came back as a StatError is skipped, not raised, so a repr can be made of a
    // state whose mean is undefined.
    if (auto m = mean(s)) f.push_back({"mean", *m});
  } else if constexpr (requires { covariance(s); }) {
    if (auto c = covariance(s)) f.push_back({"covariance", *c});
  }
  return f;
}

template <class S, Str Name>
struct MomentClass : Class<S, Name, MomentForm<S>> {
  static Fields describe(const S& s) { return describe_moments(s); }
};

// These structs add no members, only distinct types: methods<> is specialised on each of them, so
// one generic MomentClass can carry five different method lists.
struct MomentsF64 : MomentClass<Moments, "MomentsF64"> {};
struct Moments4F64 : MomentClass<Moments4, "Moments4F64"> {};
struct CovF64 : MomentClass<Cov, "CovF64"> {};
struct WeightedMomentsF64 : MomentClass<WeightedMoments, "WeightedMomentsF64"> {};
struct PnMomentsF64 : MomentClass<PnMoments, "PnMomentsF64"> {};

// Every moment class: add and merge first, its byte form and hash last.
template <class C, class Add, class... M>
using MomentMethods = List<Add, Merge<C, "o">, M..., Encode<C>, Decode<C>, StateHash<C>>;

// MomentMethods binds the first entry to its Add slot and puts merge right after it, so add has to
// stay first here: the list comes out as add, merge, extend, count and so on to stddev, then the
// byte form and the hash. The unary plus turns each captureless lambda into a plain function
// pointer.
template <>
inline constexpr auto methods<MomentsF64> = MomentMethods<MomentsF64,
    Method<"add", "x", +[](Mut<MomentsF64> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<MomentsF64> s, const Floats& xs) { extend_all(*s, xs); }, kExtendDoc>,
    Method<"count", "", +[](Ro<MomentsF64> s) { return s->count(); }>,
    Method<"mean", "", +[](Ro<MomentsF64> s) { return mean(*s); }>,
    Method<"variance", "", +[](Ro<MomentsF64> s) { return variance(*s); }>,
    Method<"sample_variance", "", +[](Ro<MomentsF64> s) { return sample_variance(*s); }>,
    Method<"stddev", "", +[](Ro<MomentsF64> s) { return stddev(*s); }>>{};

// The statistics are free functions chosen by the state type: variance(*s) gets a Moments4 here
// and a Moments above. Methods that change the state take Mut, readouts take Ro.
template <>
inline constexpr auto methods<Moments4F64> = MomentMethods<Moments4F64,
    Method<"add", "x", +[](Mut<Moments4F64> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<Moments4F64> s, const Floats& xs) { extend_all(*s, xs); }, kExtendDoc>,
    Method<"count", "", +[](Ro<Moments4F64> s) { return s->count(); }>,
    Method<"mean", "", +[](Ro<Moments4F64> s) { return mean(*s); }>,
    Method<"variance", "", +[](Ro<Moments4F64> s) { return variance(*s); }>,
    Method<"kurtosis", "", +[](Ro<Moments4F64> s) { return kurtosis(*s); }>,
    Method<"excess_kurtosis", "", +[](Ro<Moments4F64> s) { return excess_kurtosis(*s); }>,
    Method<"skewness_squared", "", +[](Ro<Moments4F64> s) { return skewness_squared(*s); }>,
    Method<"skewness", "", +[](Ro<Moments4F64> s) { return skewness(*s); }>>{};

template <>
inline constexpr auto methods<CovF64> = MomentMethods<CovF64,
    Method<"add", "x, y", +[](Mut<CovF64> s, double x, double y) { s->add(x, y); }>,
    Method<"extend", "xs, ys",
           +[](Mut<CovF64> s, const Floats& xs, const Floats& ys) {
             // Lengths are compared before extend_all sees either column, so a mismatch such as 3
             // xs and 2 ys is met while the state is still untouched.
             check_pair_lengths(kXYLengths, xs.size(), ys.size());
             extend_all(*s, xs, ys);
           },
           kExtendXYDoc>,
    Method<"count", "", +[](Ro<CovF64> s) { return s->count(); }>,
    Method<"covariance", "", +[](Ro<CovF64> s) { return covariance(*s); }>,
    Method<"slope", "", +[](Ro<CovF64> s) { return slope(*s); }>,
    Method<"intercept", "", +[](Ro<CovF64> s) { return intercept(*s); }>,
    Method<"r_squared", "", +[](Ro<CovF64> s) { return r_squared(*s); }>,
    Method<"correlation", "", +[](Ro<CovF64> s) { return correlation(*s); }>>{};

template <>
inline constexpr auto methods<WeightedMomentsF64> = MomentMethods<WeightedMomentsF64,
    Method<"add", "x, w", +[](Mut<WeightedMomentsF64> s, double x, double w) { s->add(x, w); }>,
    Method<"extend", "xs, ws",
           +[](Mut<WeightedMomentsF64> s, const Floats& xs, const Floats& ws) {
             check_pair_lengths(kXWLengths, xs.size(), ws.size());
             extend_all(*s, xs, ws);
           },
           kExtendPairsDoc>,
    Method<"count", "", +[](Ro<WeightedMomentsF64> s) { return s->count(); }>,
    Method<"mean", "", +[](Ro<WeightedMomentsF64> s) { return mean(*s); }>,
    Method<"variance", "", +[](Ro<WeightedMomentsF64> s) { return variance(*s); }>>{};

// extend feeds s->added, one part of the state, where the other classes hand over the whole state.
// That equals repeated add() calls only as long as add() changes nothing but that part; an add()
// that updates more needs the same step in extend.
template <>
inline constexpr auto methods<PnMomentsF64> = MomentMethods<PnMomentsF64,
    Method<"add", "x", +[](Mut<PnMomentsF64> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<PnMomentsF64> s, const Floats& xs) { extend_all(s->added, xs); },
           "Adds every value of xs in order; the same state as calling add() on each (removes nothing).">,
    Method<"remove", "x", +[](Mut<PnMomentsF64> s, double x) { s->remove(x); }>,
    Method<"live_count", "", +[](Ro<PnMomentsF64> s) { return s->live_count(); }>,
    Method<"mean", "", +[](Ro<PnMomentsF64> s) { return mean(*s); }>,
    Method<"variance", "", +[](Ro<PnMomentsF64> s) { return variance(*s); }>>{};

}  // namespace tallix::api
