// Declarations of the module's classes, free of Python.
//
// Every class the module offers is declared once, in a group file of this
// directory, and the declaration drives both front ends: the Python module
// (bindings/python/src/lib) and the golden driver (tools/golden/driver.cpp),
// which replays the same methods through the core without an interpreter.
//
// A class is a tag naming its state, its Python name and its byte form; its
// methods are a list of one-line declarations:
//
//   struct SumF64 : Class<ExactAcc, "SumF64", AccForm> {
//     static Fields describe(const ExactAcc& a);   // what repr() shows
//   };
//   template <>
//   inline constexpr auto methods<SumF64> = List<
//       Method<"add", "x", +[](Mut<SumF64> s, double x) { s->add(x); }>,
//       Method<"value", "", +[](Ro<SumF64> s) { return value_f64(*s); }>,
//       Encode<SumF64>, Decode<SumF64>, StateHash<SumF64>>{};
//
// A Method is its name, its parameter names (also its text signature), a
// body and an optional docstring. The body's parameter types say everything
// else:
//   receiver   Mut<C> (exclusive access: the method modifies the state),
//              Ro<C> (shared access), or none for a static method;
//   arguments  double (float), F32 (binary32), U64 (unsigned integer),
//              const Floats& (a column of floats), const Rows& (a table of
//              floats; both are read block by block, add_blocks below),
//              BytesArg (bytes), Key (str key), const Keys& (a column of
//              str keys), In<C> (an instance of C, read under shared
//              access);
//   result     void (None), double, float, bool, uint64_t, Bytes, Text
//              (str), vectors and pairs of those, New<C> (a new instance of C),
//              Stat<T> (a statistic: a StatError becomes ValueError named
//              after it) or std::optional<T> (nothing is ValueError
//              "undefined (...)").
// Bodies report failures by throwing the values of errors.h. Every argument
// is converted before the body runs, so a body sees plain C++ values and
// never the interpreter.
//
// The constructor is the class's Init<params, body> (the body returning the
// new state; an empty state by default), the byte form the class's Form,
// from which Encode/Decode/StateHash, pickling and the Dask token are
// generated. The module's classes and functions, in order, are
// listed once in module_table.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "exact/bytes.h"
#include "columns/columns.h"
#include "errors.h"
#include "states/key_column.h"
#include "engine/split.h"
#include "exact/stat.h"
#include "exact/state_hash.h"
#include "work.h"

namespace tallix::api {

// ---- Compile-time strings ---------------------------------------------------

// A string usable as a template argument.
template <size_t N>
struct Str {
  char s[N]{};
  constexpr Str() = default;
  constexpr Str(const char (&a)[N]) {
    for (size_t i = 0; i < N; ++i) s[i] = a[i];
  }
  static constexpr size_t length = N - 1;
  constexpr std::string_view view() const { return {s, N - 1}; }
  // The number of comma-separated names.
  constexpr size_t names() const {
    size_t n = 0;
    bool any = false;
    for (size_t i = 0; i + 1 < N; ++i) {
      if (s[i] == ',') ++n;
      if (s[i] != ' ' && s[i] != ',') any = true;
    }
    return any ? n + 1 : 0;
  }
};

// The concatenation of the strings, as a string with static storage.
template <Str... S>
inline constexpr auto kCat = [] {
  Str<(S.length + ... + 1)> out;
  size_t at = 0;
  for (std::string_view v : {S.view()...})
    for (char c : v) out.s[at++] = c;
  return out;
}();

// ---- Argument types ---------------------------------------------------------

// A binary32 argument: the float value rounded to the nearest binary32 (ties
// to even; magnitudes beyond the binary32 range become infinities).
struct F32 {
  float v = 0.0f;
  static F32 of(double d) { return F32{static_cast<float>(d)}; }
};

// An unsigned 64-bit integer argument.
struct U64 {
  uint64_t v = 0;
};

// A sequence of floats: one column of values, wherever they are held and in
// whatever numeric type, read block by block as binary64 (columns.h).
using Floats = Column;

// A table of floats: n rows (observations) of `width` columns (variables),
// read block by block like the columns it is made of (columns.h). A sequence
// of rows of unequal lengths is taken up to its first row whose length
// differs from the first one's (Table::ragged).
using Rows = Table;

// A column of str keys: the keys of a keyed map's extend, wherever they are
// held (Arrow strings and dictionaries, categoricals, numpy str_ arrays,
// sequences of str), resolved to dense codes by the body (key_column.h).
using Keys = KeyColumn;

// A bytes argument's contents (valid during the call).
struct BytesArg {
  std::string_view v;
};

// A str key's UTF-8 bytes (valid during the call).
struct Key {
  std::string_view v;
};

// An argument that must be an instance of class C; its state is read under
// shared access during the call.
template <class C>
struct In {
  const typename C::State* p = nullptr;
  const typename C::State* operator->() const { return p; }
  const typename C::State& operator*() const { return *p; }
};

// ---- Receivers and results --------------------------------------------------

template <class C>
struct Mut {
  typename C::State& s;
  typename C::State* operator->() const { return &s; }
  typename C::State& operator*() const { return s; }
};

template <class C>
struct Ro {
  const typename C::State& s;
  const typename C::State* operator->() const { return &s; }
  const typename C::State& operator*() const { return s; }
};

// A new instance of C holding `state`.
template <class C>
struct New {
  typename C::State state;
};

// A str result: UTF-8 text (a map's key).
struct Text {
  std::string s;
};

// The result kinds that front ends unwrap before converting the value.
template <class T>
inline constexpr bool is_stat = false;
template <class T>
inline constexpr bool is_stat<Stat<T>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_new = false;
template <class C>
inline constexpr bool is_new<New<C>> = true;

// What repr() shows of a state: "name=value" per field, a bare name for a
// field without a value.
struct Field {
  const char* name;
  std::variant<std::monostate, uint64_t, double> value;
};
using Fields = std::vector<Field>;

// ---- Methods ----------------------------------------------------------------

enum class Access { None, Shared, Exclusive };

// What a body's signature says: its receiver (the class and the access it
// takes), the types of its other parameters, and its result.
template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Result = R;
  using Receiver = void;
  using Cls = void;
  using Params = std::tuple<std::decay_t<A>...>;
  static constexpr Access access = Access::None;
};
template <class R, class C, class... A>
struct BodyTraits<R (*)(Mut<C>, A...)> : BodyTraits<R (*)(A...)> {
  using Receiver = Mut<C>;
  using Cls = C;
  static constexpr Access access = Access::Exclusive;
};
template <class R, class C, class... A>
struct BodyTraits<R (*)(Ro<C>, A...)> : BodyTraits<R (*)(A...)> {
  using Receiver = Ro<C>;
  using Cls = C;
  static constexpr Access access = Access::Shared;
};

template <auto Body>
struct BodyOf : BodyTraits<decltype(Body)> {
  static constexpr size_t arity = std::tuple_size_v<typename BodyTraits<decltype(Body)>::Params>;
  static constexpr auto body = Body;
};

// The most parameters a method may declare.
inline constexpr size_t kMaxParams = 8;

template <Str Name, Str Params, auto Body, Str Doc = "">
struct Method : BodyOf<Body> {
  static constexpr auto name = Name;
  static constexpr auto params = Params;
  static constexpr auto doc = Doc;
  static_assert(Params.names() == BodyOf<Body>::arity, "the parameter names do not match the body");
  static_assert(Params.names() <= kMaxParams);
};

// A constructor: the body takes the arguments and returns the new state.
template <Str Params, auto Body>
struct Init : BodyOf<Body> {
  static constexpr auto params = Params;
  static_assert(BodyOf<Body>::access == Access::None, "a constructor has no receiver");
};

// A module-level function.
struct FunctionTag {};
template <Str Name, Str Params, auto Body>
struct Function : Method<Name, Params, Body>, FunctionTag {
  static_assert(BodyOf<Body>::access == Access::None, "a module function has no receiver");
};

template <class... M>
struct List {};

// The methods of class C, in the order the class lists them: a
// specialisation `template <> inline constexpr auto methods<C> = List<...>{};`
// in the class's group file. (Its lambdas then belong to the variable, so
// the declarations can be included anywhere.)
template <class C>
inline constexpr auto methods = nullptr;

template <class C>
using MethodsOf = std::remove_cvref_t<decltype(methods<C>)>;

template <class M, class... L>
constexpr bool has_method(List<L...>) {
  return (std::is_same_v<M, L> || ...);
}

// Whether the entries of a list (methods, or the module's entries) have
// distinct names.
template <class... E>
constexpr bool names_distinct(List<E...>) {
  const std::string_view names[] = {E::name.view()..., ""};
  for (size_t i = 0; i < sizeof...(E); ++i)
    for (size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// ---- Byte forms -------------------------------------------------------------

inline constexpr size_t kVariableLength = 0;

// The byte form of state S: Encode(const S&) returns the bytes, or an
// optional that is empty when the state does not fit the form's 4-byte
// fields; Decode(string_view) returns the state or nothing when the bytes
// are rejected. A fixed form (Length bytes) is named to_bytes/from_bytes,
// a variable one encode/decode.
template <class S, auto Encode, auto Decode, size_t Length = kVariableLength>
struct Form {
  using State = S;
  static constexpr size_t length = Length;
  static constexpr bool fixed = Length != kVariableLength;
  static constexpr auto encode = Encode;
  static constexpr auto decode = Decode;
};

// The length of the byte form of C's state: the fixed length, or what the
// class's encoded_size(state) says (0 when it says nothing: a short form).
template <class C>
uint64_t form_length(const typename C::State& s) {
  if constexpr (C::Form::fixed)
    return C::Form::length;
  else if constexpr (requires { C::encoded_size(s); })
    return C::encoded_size(s);
  else
    return 0;
}

// The units of work (long_work) of writing, reading or hashing a byte form.
inline size_t form_units(uint64_t bytes) { return static_cast<size_t>(std::min<uint64_t>(bytes / 8, SIZE_MAX)); }

// The byte form of C's state; OverflowError when it is too large for it.
template <class C>
Bytes byte_form(const typename C::State& s) {
  return long_work(form_units(form_length<C>(s)), [&](StopCheck&) -> Bytes {
    auto b = C::Form::encode(s);
    if constexpr (std::is_same_v<decltype(b), Bytes>) {
      return b;
    } else {
      if (!b) throw Refused{Refused::Overflow, kTooLargeToEncode};
      return std::move(*b);
    }
  });
}

// The state of a byte form of C: "wrong byte length" for a fixed form of
// another length, "undefined (...)" for a rejected one.
template <class C>
typename C::State state_of_form(std::string_view b) {
  if constexpr (C::Form::fixed)
    if (b.size() != C::Form::length) raise_value(kWrongByteLength);
  return long_work(form_units(b.size()), [&](StopCheck&) { return defined(C::Form::decode(b)); });
}

template <class C>
Bytes encode_body(Ro<C> s) {
  return byte_form<C>(*s);
}
template <class C>
New<C> decode_body(BytesArg b) {
  return New<C>{state_of_form<C>(b.v)};
}
// Bytes of a byte form hashed between two polls of the stop: about a
// millisecond of SHA-256.
inline constexpr size_t kHashPart = size_t{1} << 20;

template <class C>
Bytes state_hash_body(Ro<C> s) {
  return long_work(form_units(form_length<C>(*s)), [&](StopCheck& stop) {
    const Bytes form = byte_form<C>(*s);
    if (form.size() <= kHashPart) return state_hash(form);
    StateHasher h;
    for (size_t at = 0; at < form.size(); at += kHashPart) {
      if (stop.requested()) throw Interrupted{};
      h.update(std::string_view(form).substr(at, kHashPart));
    }
    return h.digest();
  });
}

template <class C>
using Encode = std::conditional_t<C::Form::fixed, Method<"to_bytes", "", &encode_body<C>>,
                                  Method<"encode", "", &encode_body<C>>>;
template <class C>
using Decode = std::conditional_t<C::Form::fixed, Method<"from_bytes", "b", &decode_body<C>>,
                                  Method<"decode", "b", &decode_body<C>>>;
// The SHA-256 digest of the byte form. A class that lists it is also given
// a Dask token (the same digest).
template <class C>
using StateHash = Method<"state_hash", "", &state_hash_body<C>>;

// ---- Batch inputs -------------------------------------------------------------

using Block = tallix::Block;

// The batches of the bodies: the engine's (split.h: split across threads when
// large, read block by block) run through long_work(): all or nothing, and
// Interrupted when stopped.
template <class Batch>
void run_batch(size_t units, Batch&& batch) {
  long_work(units, [&](StopCheck& stop) { done_or_interrupted(batch(stop)); });
}

// add_in_pieces(s, n, plan, add_piece) (split.h).
template <class S, class AddPiece>
void add_pieces(S& s, size_t n, Plan plan, AddPiece&& add_piece) {
  run_batch(work_units(n, plan), [&](StopCheck& stop) { return add_in_pieces(s, n, plan, add_piece, stop); });
}

// add(state, block) over the values of xs, or add(state, xs block, ys block)
// over paired columns of equal length (split.h: add_blocks).
template <class S, class Add>
void add_blocks(S& s, const Floats& xs, Add&& add) {
  run_batch(work_units(xs.size()), [&](StopCheck& stop) { return tallix::add_blocks(s, xs, add, stop); });
}
template <class S, class Add>
void add_blocks(S& s, const Floats& xs, const Floats& ys, Add&& add) {
  run_batch(work_units(xs.size()), [&](StopCheck& stop) { return tallix::add_blocks(s, xs, ys, add, stop); });
}

// extend(xs) of a state whose batch entry is add_all(state, values) (split.h:
// extend_all).
template <class S>
void extend_all(S& s, const Floats& xs) {
  run_batch(work_units(xs.size()), [&](StopCheck& stop) { return tallix::extend_all(s, xs, stop); });
}
template <class S>
void extend_all(S& s, const Floats& xs, const Floats& ys) {
  run_batch(work_units(xs.size()), [&](StopCheck& stop) { return tallix::extend_all(s, xs, ys, stop); });
}

// ---- Methods many classes share ---------------------------------------------

template <class C>
void merge_body(Mut<C> s, In<C> o) {
  s->merge(*o);
}
template <class C, Str Param = "other">
using Merge = Method<"merge", Param, &merge_body<C>>;

inline constexpr Str kExtendDoc = "Adds every value of xs in order; the same state as calling add() on each.";
inline constexpr Str kExtendPairsDoc =
    "Adds every pair (xs[i], ws[i]) in order; the same state as calling add() on each.";
inline constexpr Str kExtendXYDoc =
    "Adds every pair (xs[i], ys[i]) in order; the same state as calling add() on each.";
inline constexpr Str kExtendRowsDoc =
    "Adds every row (rows[i], ys[i]) in order; the same state as calling add() on each.";

// ---- Classes ----------------------------------------------------------------

template <class S>
S empty_state() {
  return S{};
}

// The tag of a class: its state, its name, its byte form and its
// constructor (by default one without parameters that makes an empty
// state). A class derives from it and provides describe().
template <class S, Str Name, class F, class I = Init<"", &empty_state<S>>>
struct Class {
  using State = S;
  using Form = F;
  using init = I;
  static_assert(std::is_same_v<typename F::State, S>, "the byte form is of another state");
  static constexpr auto name = Name;
};

// A constructor as a static method "__new__" returning New<C>.
template <class C, class I, class Params = typename I::Params>
struct Construct;
template <class C, class I, class... A>
struct Construct<C, I, std::tuple<A...>> {
  static_assert(std::is_same_v<typename I::Result, typename C::State>, "a constructor returns the new state");
  static New<C> make(const A&... a) { return New<C>{I::body(a...)}; }
  using type = Method<"__new__", I::params, &make>;
};
template <class C>
using InitFor = typename Construct<C, typename C::init>::type;

}  // namespace tallix::api
