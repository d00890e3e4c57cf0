// Golden driver: replays tests/golden/cases.txt through the core library and
// prints, for every case, the results in the text form of
// tests/golden/expected.txt (the syntax of both files is described at the
// top of tests/golden_replay.py, which does the same through Python).
//
// Run on another architecture, its output proves that results, byte forms
// and state hashes do not depend on the machine. It only parses the cases,
// calls the core and formats what comes back: every statistic, encoding and
// digest is the core's own. The few rules it mirrors from the module layer
// (which error a failed decode or a refused sub becomes, the binary32
// conversion of SumF32.add) are those of the Python methods it stands for.
//
// Usage: golden_driver CASES_FILE > OUTPUT
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "acc.h"
#include "batch.h"
#include "covmat.h"
#include "dot.h"
#include "exact.h"
#include "extrema.h"
#include "fast.h"
#include "hist.h"
#include "keyed.h"
#include "moments.h"
#include "replicated.h"
#include "state_hash.h"

namespace tallix::golden {
namespace {

// ---- Failures of the cases file itself (not of the core) ------------------

struct CaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void bad(const std::string& what) { throw CaseError(what); }

// ---- Result text ----------------------------------------------------------

constexpr size_t kLongBytes = 600;
constexpr char kHex[] = "0123456789abcdef";

std::string hex(std::string_view b) {
  std::string s;
  s.reserve(2 * b.size());
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

std::string fmt(double d) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, bits_of(d));
  return buf;
}
std::string fmt(float f) { return fmt(static_cast<double>(f)); }
std::string fmt(bool b) { return b ? "true" : "false"; }
std::string fmt(uint64_t u) { return std::to_string(u); }
std::string fmt(const Bytes& b) {
  if (b.size() > kLongBytes) return std::to_string(b.size()) + ":sha256:" + hex(state_hash(b));
  return std::to_string(b.size()) + ":" + hex(b);
}
template <class A, class B>
std::string fmt(const std::pair<A, B>& p) {
  std::string s = "(";
  s += fmt(p.first);
  s += ',';
  s += fmt(p.second);
  s += ')';
  return s;
}
template <class T>
std::string fmt(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += fmt(v[i]);
  }
  s += ']';
  return s;
}
std::string fmt_error(StatError e) {
  std::string s = "!";
  s += stat_error_name(e);
  return s;
}
template <class T>
std::string fmt(const Stat<T>& s) {
  return s ? fmt(*s) : fmt_error(s.error());
}

const std::string kUndefined = "!undefined";
const std::string kWrongLength = "!length";

// An optional readout: nothing is the module's "undefined" error.
template <class T>
std::string fmt(const std::optional<T>& o) {
  return o ? fmt(*o) : kUndefined;
}

// ---- Objects --------------------------------------------------------------

using State = std::variant<ExactAcc, ProductAcc, FastSum, Moments, Moments4, Cov, WeightedMoments, PnMoments,
                           CovMatrix, Histogram, Extrema, SumMap, MomentsMap, ReplicatedSum>;

struct Obj {
  std::string cls;
  State st;
};

using Objects = std::map<std::string, std::unique_ptr<Obj>>;

// ---- Argument tokens ------------------------------------------------------

double parse_f64(const std::string& t) {
  if (!t.empty() && t[0] == '#') {
    if (t.size() != 17) bad("bad bit pattern " + t);
    return double_of(std::strtoull(t.c_str() + 1, nullptr, 16));
  }
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') bad("bad float " + t);
  return d;
}

uint64_t parse_u64(const std::string& t) {
  char* end = nullptr;
  if (t.empty() || t[0] == '-') bad("bad unsigned " + t);
  errno = 0;
  const unsigned long long u = std::strtoull(t.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) bad("bad unsigned " + t);
  return u;
}

std::vector<double> parse_values(const std::string& inner) {
  std::vector<double> v;
  if (inner.empty()) return v;
  std::stringstream ss(inner);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(parse_f64(item));
  return v;
}

// The inside of [...] or [...]*N, and N (1 without a suffix).
std::pair<std::string, uint64_t> list_body(const std::string& t) {
  std::string body = t;
  uint64_t times = 1;
  if (!t.empty() && t.back() != ']') {
    const size_t star = t.rfind('*');
    if (star == std::string::npos) bad("bad list " + t);
    body = t.substr(0, star);
    times = parse_u64(t.substr(star + 1));
  }
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') bad("bad list " + t);
  return {body.substr(1, body.size() - 2), times};
}

// [v,v,...], or [v,v,...]*N for the list repeated N times.
std::vector<double> parse_floats(const std::string& t) {
  const auto [inner, times] = list_body(t);
  const std::vector<double> one = parse_values(inner);
  std::vector<double> v;
  v.reserve(one.size() * times);
  for (uint64_t i = 0; i < times; ++i) v.insert(v.end(), one.begin(), one.end());
  return v;
}

// [[v,...],[v,...]] (optionally *N): rows of d values, laid out one after
// another; d is checked against every row.
std::vector<double> parse_rows(const std::string& t, size_t d, size_t& n_rows) {
  const auto [inner, times] = list_body(t);
  std::vector<double> one;
  size_t n = 0;
  if (!inner.empty()) {
    if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']') bad("bad rows " + t);
    const std::string rows = inner.substr(1, inner.size() - 2);
    size_t start = 0;
    while (true) {
      const size_t end = rows.find("],[", start);
      const std::vector<double> row = parse_values(rows.substr(start, end == std::string::npos ? end : end - start));
      if (row.size() != d) bad("row length must equal dim()");
      one.insert(one.end(), row.begin(), row.end());
      ++n;
      if (end == std::string::npos) break;
      start = end + 3;
    }
  }
  n_rows = n * times;
  std::vector<double> v;
  v.reserve(one.size() * times);
  for (uint64_t i = 0; i < times; ++i) v.insert(v.end(), one.begin(), one.end());
  return v;
}

Bytes parse_bytes(const std::string& t) {
  if (t.rfind("x:", 0) != 0) bad("bad bytes " + t);
  auto byte = [&](const std::string& h) -> char {
    if (h.size() % 2) bad("bad hex in " + t);
    return static_cast<char>(std::strtoul(h.c_str(), nullptr, 16));
  };
  Bytes out;
  std::stringstream ss(t.substr(2));
  std::string run;
  while (std::getline(ss, run, ',')) {
    if (run.empty()) continue;
    const size_t star = run.find('*');
    if (star != std::string::npos) {
      out.append(parse_u64(run.substr(star + 1)), byte(run.substr(0, star)));
    } else {
      for (size_t i = 0; i < run.size(); i += 2) out.push_back(byte(run.substr(i, 2)));
    }
  }
  return out;
}

// The arguments of one call: tokens, with the objects they may name.
struct Args {
  const std::vector<std::string>& toks;
  Objects& objects;

  void arity(size_t n) const {
    if (toks.size() != n) bad("expected " + std::to_string(n) + " arguments");
  }
  double f64(size_t i) const { return parse_f64(toks.at(i)); }
  uint64_t u64(size_t i) const { return parse_u64(toks.at(i)); }
  std::vector<double> floats(size_t i) const { return parse_floats(toks.at(i)); }
  std::vector<double> rows(size_t i, size_t d, size_t& n) const { return parse_rows(toks.at(i), d, n); }
  Bytes bytes(size_t i) const { return parse_bytes(toks.at(i)); }
  // A str key: the text between the quotes, as UTF-8.
  std::string key(size_t i) const {
    const std::string& t = toks.at(i);
    if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') bad("bad key " + t);
    return t.substr(1, t.size() - 2);
  }
  template <class S>
  const S& obj(size_t i, const std::string& cls) const {
    const std::string& t = toks.at(i);
    if (t.empty() || t[0] != '@') bad("expected an object, got " + t);
    auto it = objects.find(t.substr(1));
    if (it == objects.end()) bad("no object " + t);
    if (it->second->cls != cls) bad(t + " is not a " + cls);
    return std::get<S>(it->second->st);
  }
};

// ---- The classes ----------------------------------------------------------
//
// A method returns its result text, or nothing for None. A constructor or a
// static decoder returns a new object, or the text of its failure.

using Result = std::optional<std::string>;
using Method = std::function<Result(Obj&, const Args&)>;
using Maker = std::function<std::variant<Obj, std::string>(const Args&)>;

struct ClassDef {
  Maker construct;
  std::map<std::string, Maker> statics;
  std::map<std::string, Method> methods;
  // Methods that return a new object.
  std::map<std::string, std::function<Obj(Obj&, const Args&)>> producers;
  std::function<Obj(const Obj&)> reload;  // the byte form read back
};

template <class S>
S& st(Obj& o) {
  return std::get<S>(o.st);
}

// Methods whose receiver is of state S.
template <class S, class F>
Method m(F f) {
  return [f](Obj& o, const Args& a) -> Result { return f(st<S>(o), a); };
}

// extend(xs): the batch function of the state.
template <class S>
Method extend1() {
  return m<S>([](S& s, const Args& a) -> Result {
    a.arity(1);
    const std::vector<double> xs = a.floats(0);
    add_all(s, xs);
    return {};
  });
}

// extend(xs, ys) of paired values.
template <class S>
Method extend2() {
  return m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    const std::vector<double> xs = a.floats(0), ys = a.floats(1);
    if (xs.size() != ys.size()) bad("extend() requires inputs of equal length");
    add_all(s, xs, ys);
    return {};
  });
}

template <class S>
Maker make_empty(const std::string& cls) {
  return [cls](const Args& a) -> std::variant<Obj, std::string> {
    a.arity(0);
    return Obj{cls, S{}};
  };
}

// from_bytes of a fixed-size moment form.
template <class S>
Maker moments_from_bytes(const std::string& cls) {
  return [cls](const Args& a) -> std::variant<Obj, std::string> {
    a.arity(1);
    const Bytes b = a.bytes(0);
    if (b.size() != S::kRecordSize) return kWrongLength;
    auto s = from_bytes<S>(b);
    if (!s) return kUndefined;
    return Obj{cls, std::move(*s)};
  };
}

Maker acc_from_bytes(const std::string& cls) {
  return [cls](const Args& a) -> std::variant<Obj, std::string> {
    a.arity(1);
    const Bytes b = a.bytes(0);
    if (b.size() != kAccRecordSize) return kWrongLength;
    auto s = decode_acc(b);
    if (!s) return kUndefined;
    return Obj{cls, *s};
  };
}

ClassDef sum_class(const std::string& cls, bool f32) {
  ClassDef c;
  c.construct = make_empty<ExactAcc>(cls);
  c.statics["from_bytes"] = acc_from_bytes(cls);
  if (f32) {
    // The binary32 converter: the float argument rounded to nearest binary32.
    c.methods["add"] = m<ExactAcc>([](ExactAcc& s, const Args& a) -> Result {
      a.arity(1);
      s.add(static_cast<double>(static_cast<float>(a.f64(0))));
      return {};
    });
    c.methods["extend"] = m<ExactAcc>([](ExactAcc& s, const Args& a) -> Result {
      a.arity(1);
      const std::vector<double> xs = a.floats(0);
      add_all_f32(s, xs);
      return {};
    });
    c.methods["value"] = m<ExactAcc>([](ExactAcc& s, const Args&) -> Result { return fmt(value_f32(s)); });
  } else {
    c.methods["add"] = m<ExactAcc>([](ExactAcc& s, const Args& a) -> Result {
      a.arity(1);
      s.add(a.f64(0));
      return {};
    });
    c.methods["try_unmerge"] = m<ExactAcc>([cls](ExactAcc& s, const Args& a) -> Result {
      a.arity(1);
      return fmt(s.try_unmerge(a.obj<ExactAcc>(0, cls)));
    });
    c.methods["extend"] = extend1<ExactAcc>();
    c.methods["value"] = m<ExactAcc>([](ExactAcc& s, const Args&) -> Result { return fmt(value_f64(s)); });
  }
  c.methods["merge"] = m<ExactAcc>([cls](ExactAcc& s, const Args& a) -> Result {
    a.arity(1);
    s.merge(a.obj<ExactAcc>(0, cls));
    return {};
  });
  c.methods["count"] = m<ExactAcc>([](ExactAcc& s, const Args&) -> Result { return fmt(s.count); });
  c.methods["to_bytes"] = m<ExactAcc>([](ExactAcc& s, const Args&) -> Result { return fmt(encode_acc(s)); });
  c.methods["state_hash"] =
      m<ExactAcc>([](ExactAcc& s, const Args&) -> Result { return fmt(state_hash(encode_acc(s))); });
  c.reload = [cls](const Obj& o) { return Obj{cls, *decode_acc(encode_acc(std::get<ExactAcc>(o.st)))}; };
  return c;
}

// What every moment class shares: construction, merge, its fixed-size form.
template <class S>
ClassDef moment_class(const std::string& cls) {
  ClassDef c;
  c.construct = make_empty<S>(cls);
  c.statics["from_bytes"] = moments_from_bytes<S>(cls);
  c.methods["merge"] = m<S>([cls](S& s, const Args& a) -> Result {
    a.arity(1);
    s.merge(a.obj<S>(0, cls));
    return {};
  });
  c.methods["to_bytes"] = m<S>([](S& s, const Args&) -> Result { return fmt(to_bytes(s)); });
  c.methods["state_hash"] = m<S>([](S& s, const Args&) -> Result { return fmt(state_hash(to_bytes(s))); });
  c.reload = [cls](const Obj& o) { return Obj{cls, *from_bytes<S>(to_bytes(std::get<S>(o.st)))}; };
  return c;
}

// A no-argument readout of state S.
template <class S, class F>
Method readout(F f) {
  return m<S>([f](S& s, const Args& a) -> Result {
    a.arity(0);
    return fmt(f(s));
  });
}

template <class S>
Method add1() {
  return m<S>([](S& s, const Args& a) -> Result {
    a.arity(1);
    s.add(a.f64(0));
    return {};
  });
}

template <class S>
Method add2() {
  return m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    s.add(a.f64(0), a.f64(1));
    return {};
  });
}

ClassDef covmat_class() {
  const std::string cls = "CovMatrixF64";
  using S = CovMatrix;
  ClassDef c;
  c.construct = [cls](const Args& a) -> std::variant<Obj, std::string> {
    a.arity(1);
    auto layout = cov_layout(a.u64(0));
    if (!layout) bad("dimension too large");
    return Obj{cls, CovMatrix(*layout)};
  };
  c.statics["decode"] = [cls](const Args& a) -> std::variant<Obj, std::string> {
    a.arity(1);
    auto s = CovMatrix::decode(a.bytes(0));
    if (!s) return kUndefined;
    return Obj{cls, std::move(*s)};
  };
  c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
  c.methods["add"] = m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    const std::vector<double> x = a.floats(0);
    if (!s.add(x, a.f64(1))) bad("row length must equal dim()");
    return {};
  });
  c.methods["extend"] = m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    size_t n = 0;
    const std::vector<double> rows = a.rows(0, s.dim(), n), ys = a.floats(1);
    if (n != ys.size()) bad("extend() requires as many targets as rows");
    if (!add_rows(s, rows, ys)) bad("rows must have dim() values each");
    return {};
  });
  c.methods["merge"] = m<S>([cls](S& s, const Args& a) -> Result {
    a.arity(1);
    s.merge(a.obj<S>(0, cls));
    return {};
  });
  c.methods["sub"] = m<S>([cls](S& s, const Args& a) -> Result {
    a.arity(1);
    if (!s.sub(a.obj<S>(0, cls))) return fmt_error(StatError::Degenerate);
    return {};
  });
  c.methods["covariance"] = m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    return fmt(s.covariance(a.u64(0), a.u64(1)));
  });
  c.methods["regression"] = readout<S>([](const S& s) { return s.regression(); });
  c.methods["regression_exact"] = readout<S>([](const S& s) { return s.regression_exact(); });
  c.methods["encode"] = readout<S>([](const S& s) { return s.encode(); });
  c.methods["state_hash"] = readout<S>([](const S& s) { return state_hash(s.encode()); });
  c.reload = [cls](const Obj& o) { return Obj{cls, std::move(*CovMatrix::decode(std::get<S>(o.st).encode()))}; };
  return c;
}

// SumMap and MomentsMap: per-key states, readouts by key.
template <class S>
ClassDef keyed_class(const std::string& cls) {
  ClassDef c;
  c.construct = make_empty<S>(cls);
  c.methods["add"] = m<S>([](S& s, const Args& a) -> Result {
    a.arity(2);
    s.add(a.key(0), a.f64(1));
    return {};
  });
  c.methods["merge"] = m<S>([cls](S& s, const Args& a) -> Result {
    a.arity(1);
    s.merge(a.obj<S>(0, cls));
    return {};
  });
  c.methods["len"] = readout<S>([](const S& s) { return static_cast<uint64_t>(s.size()); });
  c.methods["encode"] = readout<S>([](const S& s) { return s.encode(); });
  if constexpr (std::is_same_v<S, SumMap>) {
    c.methods["count"] = readout<S>([](const S& s) { return total_count(s); });
    c.methods["value"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      const auto* e = s.find(a.key(0));
      return e ? fmt(value_f64(*e)) : kUndefined;
    });
  } else {
    c.methods["mean"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      const auto* e = s.find(a.key(0));
      return e ? fmt(mean(*e)) : kUndefined;
    });
    c.methods["variance"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      const auto* e = s.find(a.key(0));
      return e ? fmt(variance(*e)) : kUndefined;
    });
  }
  c.reload = [cls](const Obj& o) { return Obj{cls, std::move(*S::decode(*std::get<S>(o.st).encode()))}; };
  return c;
}

std::map<std::string, ClassDef> classes() {
  std::map<std::string, ClassDef> cs;
  cs["SumF64"] = sum_class("SumF64", false);
  cs["SumF32"] = sum_class("SumF32", true);

  {
    using S = Moments;
    ClassDef c = moment_class<S>("MomentsF64");
    c.methods["add"] = add1<S>();
    c.methods["extend"] = extend1<S>();
    c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
    c.methods["mean"] = readout<S>([](const S& s) { return mean(s); });
    c.methods["variance"] = readout<S>([](const S& s) { return variance(s); });
    c.methods["sample_variance"] = readout<S>([](const S& s) { return sample_variance(s); });
    c.methods["stddev"] = readout<S>([](const S& s) { return stddev(s); });
    cs["MomentsF64"] = std::move(c);
  }
  {
    using S = Moments4;
    ClassDef c = moment_class<S>("Moments4F64");
    c.methods["add"] = add1<S>();
    c.methods["extend"] = extend1<S>();
    c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
    c.methods["mean"] = readout<S>([](const S& s) { return mean(s); });
    c.methods["variance"] = readout<S>([](const S& s) { return variance(s); });
    c.methods["kurtosis"] = readout<S>([](const S& s) { return kurtosis(s); });
    c.methods["excess_kurtosis"] = readout<S>([](const S& s) { return excess_kurtosis(s); });
    c.methods["skewness_squared"] = readout<S>([](const S& s) { return skewness_squared(s); });
    c.methods["skewness"] = readout<S>([](const S& s) { return skewness(s); });
    cs["Moments4F64"] = std::move(c);
  }
  {
    using S = Cov;
    ClassDef c = moment_class<S>("CovF64");
    c.methods["add"] = add2<S>();
    c.methods["extend"] = extend2<S>();
    c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
    c.methods["covariance"] = readout<S>([](const S& s) { return covariance(s); });
    c.methods["slope"] = readout<S>([](const S& s) { return slope(s); });
    c.methods["intercept"] = readout<S>([](const S& s) { return intercept(s); });
    c.methods["r_squared"] = readout<S>([](const S& s) { return r_squared(s); });
    c.methods["correlation"] = readout<S>([](const S& s) { return correlation(s); });
    cs["CovF64"] = std::move(c);
  }
  {
    using S = WeightedMoments;
    ClassDef c = moment_class<S>("WeightedMomentsF64");
    c.methods["add"] = add2<S>();
    c.methods["extend"] = extend2<S>();
    c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
    c.methods["mean"] = readout<S>([](const S& s) { return mean(s); });
    c.methods["variance"] = readout<S>([](const S& s) { return variance(s); });
    cs["WeightedMomentsF64"] = std::move(c);
  }
  {
    using S = PnMoments;
    ClassDef c = moment_class<S>("PnMomentsF64");
    c.methods["add"] = add1<S>();
    c.methods["extend"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      const std::vector<double> xs = a.floats(0);
      add_all(s.added, xs);
      return {};
    });
    c.methods["remove"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      s.remove(a.f64(0));
      return {};
    });
    c.methods["live_count"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(0);
      auto n = s.live_count();
      return n ? fmt(*n) : kUndefined;
    });
    c.methods["mean"] = readout<S>([](const S& s) { return mean(s); });
    c.methods["variance"] = readout<S>([](const S& s) { return variance(s); });
    cs["PnMomentsF64"] = std::move(c);
  }
  cs["CovMatrixF64"] = covmat_class();

  {
    // FastSumF64: its pickled form is the AccRecord of finish().
    using S = FastSum;
    ClassDef c;
    c.construct = make_empty<S>("FastSumF64");
    c.methods["add"] = add1<S>();
    c.methods["extend"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      const std::vector<double> xs = a.floats(0);
      s.extend(xs);
      return {};
    });
    c.methods["count"] = readout<S>([](const S& s) { return s.count(); });
    c.methods["pickled"] = readout<S>([](const S& s) { return encode_acc(s.finish()); });
    c.producers["finish"] = [](Obj& o, const Args& a) {
      a.arity(0);
      return Obj{"SumF64", st<S>(o).finish()};
    };
    c.reload = [](const Obj& o) {
      FastSum f;
      f.acc = *decode_acc(encode_acc(std::get<S>(o.st).finish()));
      return Obj{"FastSumF64", std::move(f)};
    };
    cs["FastSumF64"] = std::move(c);
  }
  {
    // DotF64: a ProductAcc, read out unless exactness was lost.
    using S = ProductAcc;
    const std::string cls = "DotF64";
    ClassDef c;
    c.construct = make_empty<S>(cls);
    c.methods["push"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(2);
      s.add_product(a.f64(0), a.f64(1));
      return {};
    });
    c.methods["extend"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(2);
      const std::vector<double> xs = a.floats(0), ys = a.floats(1);
      if (xs.size() != ys.size()) bad("dot product requires equal-length slices");
      add_products(s, xs, ys);
      return {};
    });
    c.methods["merge"] = m<S>([cls](S& s, const Args& a) -> Result {
      a.arity(1);
      s.merge(a.obj<S>(0, cls));
      return {};
    });
    c.methods["value"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(0);
      if (s.exactness_lost) return fmt_error(StatError::ExactnessLost);
      return fmt(value_f64(s.acc));
    });
    c.methods["state_hash"] = readout<S>([](const S& s) { return state_hash(encode_product_acc(s)); });
    c.methods["pickled"] = readout<S>([](const S& s) { return encode_product_acc(s); });
    c.reload = [cls](const Obj& o) { return Obj{cls, *decode_product_acc(encode_product_acc(std::get<S>(o.st)))}; };
    cs[cls] = std::move(c);
  }
  {
    using S = Histogram;
    const std::string cls = "HistogramF64";
    ClassDef c;
    c.construct = [cls](const Args& a) -> std::variant<Obj, std::string> {
      a.arity(1);
      const std::vector<double> edges = a.floats(0);
      auto h = Histogram::make(edges);
      if (!h) return "!edges";
      return Obj{cls, std::move(*h)};
    };
    c.statics["decode"] = [cls](const Args& a) -> std::variant<Obj, std::string> {
      a.arity(1);
      auto h = Histogram::decode(a.bytes(0));
      if (!h) return kUndefined;
      return Obj{cls, std::move(*h)};
    };
    c.methods["add"] = add1<S>();
    c.methods["extend"] = extend1<S>();
    c.methods["edges"] = readout<S>([](const S& s) { return s.edges; });
    c.methods["counts"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(0);
      return s.invalid ? kUndefined : fmt(s.counts);
    });
    c.methods["total"] = readout<S>([](const S& s) { return s.total(); });
    c.methods["quantile_bounds"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(1);
      return fmt(s.quantile_bounds(a.f64(0)));
    });
    c.methods["encode"] = readout<S>([](const S& s) { return s.encode(); });
    c.methods["state_hash"] = readout<S>([](const S& s) { return state_hash(*s.encode()); });
    c.reload = [cls](const Obj& o) { return Obj{cls, *Histogram::decode(*std::get<S>(o.st).encode())}; };
    cs[cls] = std::move(c);
  }
  {
    using S = Extrema;
    const std::string cls = "ExtremaF64";
    ClassDef c;
    c.construct = make_empty<S>(cls);
    c.statics["from_bytes"] = [cls](const Args& a) -> std::variant<Obj, std::string> {
      a.arity(1);
      const Bytes b = a.bytes(0);
      if (b.size() != Extrema::kRecordSize) return kWrongLength;
      auto e = Extrema::from_bytes(b);
      if (!e) return kUndefined;
      return Obj{cls, *e};
    };
    c.methods["add"] = add1<S>();
    c.methods["extend"] = extend1<S>();
    c.methods["min"] = readout<S>([](const S& s) { return s.min_value(); });
    c.methods["max"] = readout<S>([](const S& s) { return s.max_value(); });
    c.methods["range"] = readout<S>([](const S& s) { return s.range(); });
    c.methods["to_bytes"] = readout<S>([](const S& s) { return s.to_bytes(); });
    c.methods["state_hash"] = readout<S>([](const S& s) { return state_hash(s.to_bytes()); });
    c.reload = [cls](const Obj& o) { return Obj{cls, *Extrema::from_bytes(std::get<S>(o.st).to_bytes())}; };
    cs[cls] = std::move(c);
  }
  cs["SumMap"] = keyed_class<SumMap>("SumMap");
  cs["MomentsMap"] = keyed_class<MomentsMap>("MomentsMap");
  {
    using S = ReplicatedSum;
    const std::string cls = "ReplicatedSum";
    ClassDef c;
    c.construct = make_empty<S>(cls);
    c.methods["add"] = m<S>([](S& s, const Args& a) -> Result {
      a.arity(2);
      s.add(a.u64(0), a.f64(1));
      return {};
    });
    c.methods["join"] = m<S>([cls](S& s, const Args& a) -> Result {
      a.arity(1);
      s.join(a.obj<S>(0, cls));
      return {};
    });
    c.methods["value"] = readout<S>([](const S& s) { return s.value(); });
    c.methods["encode"] = readout<S>([](const S& s) { return s.encode(); });
    c.reload = [cls](const Obj& o) { return Obj{cls, *ReplicatedSum::decode(*std::get<S>(o.st).encode())}; };
    cs[cls] = std::move(c);
  }
  {
    // DeltasSum: an ExactAcc; its pickled form is the AccRecord.
    using S = ExactAcc;
    const std::string cls = "DeltasSum";
    ClassDef c;
    c.construct = make_empty<S>(cls);
    c.methods["add"] = add1<S>();
    c.methods["extend"] = extend1<S>();
    c.methods["value"] = readout<S>([](const S& s) { return value_f64(s); });
    c.methods["pickled"] = readout<S>([](const S& s) { return encode_acc(s); });
    c.reload = [cls](const Obj& o) { return Obj{cls, *decode_acc(encode_acc(std::get<S>(o.st)))}; };
    cs[cls] = std::move(c);
  }
  return cs;
}

// ---- The cases file -------------------------------------------------------

std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> toks;
  std::string cur;
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v') {
      if (!cur.empty()) toks.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) toks.push_back(std::move(cur));
  return toks;
}

std::string join(const std::vector<std::string>& toks, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < toks.size(); ++i) s += (i > from ? " " : "") + toks[i];
  return s;
}

class Replay {
 public:
  explicit Replay(std::string& out) : out_(out), classes_(classes()) {}

  void line(const std::vector<std::string>& t) {
    if (t[0] == "readouts") {
      readouts_[t.at(1)] = std::vector<std::string>(t.begin() + 2, t.end());
    } else if (t[0] == "case") {
      if (in_case_) bad("case inside a case");
      in_case_ = true;
      objects_.clear();
      out_ += "case " + t.at(1) + "\n";
    } else if (t[0] == "end") {
      in_case_ = false;
    } else {
      if (!in_case_) bad("statement outside a case");
      statement(t);
    }
  }

 private:
  Obj& object(const std::string& name) {
    auto it = objects_.find(name);
    if (it == objects_.end()) bad("no object " + name);
    return *it->second;
  }

  ClassDef& class_of(const std::string& cls) {
    auto it = classes_.find(cls);
    if (it == classes_.end()) bad("no class " + cls);
    return it->second;
  }

  Result call(Obj& o, const std::string& method, const std::vector<std::string>& toks) {
    ClassDef& c = class_of(o.cls);
    auto it = c.methods.find(method);
    if (it == c.methods.end()) bad(o.cls + " has no method " + method);
    return it->second(o, Args{toks, objects_});
  }

  void emit(const std::string& what, const std::string& result) { out_ += what + " -> " + result + "\n"; }

  void statement(const std::vector<std::string>& t) {
    if (t[0] == "dump") {
      Obj& o = object(t.at(1));
      auto r = readouts_.find(o.cls);
      if (r == readouts_.end()) bad("no readouts for " + o.cls);
      for (const std::string& name : r->second) {
        Result res = call(o, name, {});
        if (!res) bad(o.cls + "." + name + " returned nothing");
        emit(t[1] + "." + name, *res);
      }
    } else if (t.size() >= 3 && t[1] == "=") {
      assign(t);
    } else {
      const size_t dot = t[0].find('.');
      if (dot == std::string::npos) bad("not a call: " + join(t));
      const std::string name = t[0].substr(0, dot), method = t[0].substr(dot + 1);
      if (name == "tallix") {
        function(t);
        return;
      }
      std::vector<std::vector<std::string>> groups(1);
      for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] == "|")
          groups.emplace_back();
        else
          groups.back().push_back(t[i]);
      }
      for (const auto& args : groups) {
        Result res = call(object(name), method, args);
        if (res) {
          std::vector<std::string> shown{t[0]};
          shown.insert(shown.end(), args.begin(), args.end());
          emit(join(shown), *res);
        }
      }
    }
  }

  // The module's function: tallix.dot XS YS.
  void function(const std::vector<std::string>& t) {
    if (t[0] != "tallix.dot") bad("no function " + t[0]);
    const std::vector<std::string> args(t.begin() + 1, t.end());
    Args a{args, objects_};
    a.arity(2);
    const std::vector<double> xs = a.floats(0), ys = a.floats(1);
    if (xs.size() != ys.size()) bad("dot product requires equal-length slices");
    const ProductAcc acc = dot_state(xs, ys);
    emit(join(t), acc.exactness_lost ? fmt_error(StatError::ExactnessLost) : fmt(value_f64(acc.acc)));
  }

  void assign(const std::vector<std::string>& t) {
    const std::string& target = t[0];
    const std::string& rhs = t[2];
    const std::vector<std::string> args(t.begin() + 3, t.end());
    if (rhs == "reload") {
      const Obj& src = object(args.at(0));
      objects_[target] = std::make_unique<Obj>(class_of(src.cls).reload(src));
      return;
    }
    const size_t dot = rhs.find('.');
    const std::string head = rhs.substr(0, dot);
    std::variant<Obj, std::string> made = std::string("?");
    if (dot == std::string::npos) {
      made = class_of(head).construct(Args{args, objects_});
    } else if (objects_.count(head)) {
      Obj& src = object(head);
      ClassDef& c = class_of(src.cls);
      auto it = c.producers.find(rhs.substr(dot + 1));
      if (it == c.producers.end()) bad(src.cls + " has no method " + rhs.substr(dot + 1) + " returning an object");
      made = it->second(src, Args{args, objects_});
    } else {
      ClassDef& c = class_of(head);
      auto it = c.statics.find(rhs.substr(dot + 1));
      if (it == c.statics.end()) bad("no static method " + rhs);
      made = it->second(Args{args, objects_});
    }
    if (auto* err = std::get_if<std::string>(&made)) {
      emit(join(t), *err);
      return;
    }
    objects_[target] = std::make_unique<Obj>(std::move(std::get<Obj>(made)));
  }

  std::string& out_;
  std::map<std::string, ClassDef> classes_;
  std::map<std::string, std::vector<std::string>> readouts_;
  Objects objects_;
  bool in_case_ = false;
};

}  // namespace
}  // namespace tallix::golden

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASES_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::string out;
  tallix::golden::Replay replay(out);
  std::string line;
  int lineno = 0;
  try {
    while (std::getline(in, line)) {
      ++lineno;
      auto toks = tallix::golden::split_blanks(line);
      if (toks.empty() || toks[0][0] == '#') continue;
      replay.line(toks);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s:%d: %s\n", argv[1], lineno, e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
