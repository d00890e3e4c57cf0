// Golden driver: replays tests/golden/cases.txt through the core library and
// prints, for every case, the results in the text form of
// tests/golden/expected.txt (the syntax of both files is described at the
// top of tests/golden_replay.py, which does the same through Python).
//
// Run on another architecture, its output proves that results, byte forms
// and state hashes do not depend on the machine. It knows no class: it runs
// the declarations of bindings/api (the module table and each class's method
// list, the same that the Python module is made of) with arguments parsed
// from the case tokens instead of converted from Python objects, and formats
// what the method bodies return.
//
// Usage: golden_driver CASES_FILE > OUTPUT
//        golden_driver --list     (every class, method and function with its
//                                  parameters, in module order)
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cpu/kernel_level.h"
#include "module_table.h"

namespace tallix::golden {
namespace {

using namespace api;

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
// 'text': the UTF-8 bytes between quotes, with blanks, controls, the quote
// and the backslash written as \xHH.
std::string fmt(const Text& t) {
  std::string s = "'";
  for (unsigned char c : t.s) {
    if (c <= 0x20 || c == '\'' || c == '\\' || c == 0x7F) {
      s += "\\x";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "'";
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
  return s + "]";
}

// A ValueError as its result text: "!" and the StatError name, "undefined",
// "length", "edges" or "edges_differ".
std::string error_text(std::string_view kind) {
  std::string s = "!";
  s += kind;
  return s;
}

std::string value_error(const char* message) {
  const std::string_view m = message;
  if (m == kUndefined) return error_text("undefined");
  if (m == kWrongByteLength) return error_text("length");
  if (m == kBadEdges) return error_text("edges");
  if (m == kEdgesDiffer) return error_text("edges_differ");
  for (StatError e : {StatError::Empty, StatError::NonFinite, StatError::ExactnessLost, StatError::Degenerate})
    if (m == stat_error_name(e)) return error_text(m);
  bad("unexpected ValueError: " + std::string(m));
}

// ---- Objects --------------------------------------------------------------

struct ClassInfo;

struct Object {
  virtual ~Object() = default;
  const ClassInfo* cls = nullptr;
};

using Objects = std::map<std::string, std::unique_ptr<Object>>;

template <class C>
const ClassInfo& info();

template <class C>
struct Instance final : Object {
  typename C::State state;
  explicit Instance(typename C::State&& s) : state(std::move(s)) { cls = &info<C>(); }
};

template <class C>
typename C::State& state_of(Object& o) {
  return static_cast<Instance<C>&>(o).state;
}

// What a call gives: a result text (a value or "!KIND"), a new object, or
// neither (None).
struct Outcome {
  std::optional<std::string> text;
  std::unique_ptr<Object> made;
};

using Tokens = std::vector<std::string>;
using Call = Outcome (*)(Object* self, const Tokens& toks, Objects& objects);

struct MethodInfo {
  Call call;
  bool is_static;
};

struct ClassInfo {
  std::string name;
  Call init;
  std::map<std::string, MethodInfo> methods;
  std::string (*pickled)(Object&);             // the byte form
  std::unique_ptr<Object> (*reload)(Object&);  // the byte form read back
};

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

template <class T>
std::vector<T> repeated(const std::vector<T>& one, uint64_t times) {
  std::vector<T> v;
  v.reserve(one.size() * times);
  for (uint64_t i = 0; i < times; ++i) v.insert(v.end(), one.begin(), one.end());
  return v;
}

// [v,v,...], or [v,v,...]*N for the list repeated N times.
std::vector<double> parse_floats(const std::string& t) {
  const auto [inner, times] = list_body(t);
  return repeated(parse_values(inner), times);
}

// [[v,...],[v,...]] (optionally *N), taken like the module's table
// converter: rows up to the first whose length differs from the first one's,
// laid out one after another (row-major).
struct ParsedRows {
  std::vector<double> values;
  size_t n = 0;
  size_t width = 0;
  std::optional<Rows::Ragged> ragged;
};

ParsedRows parse_rows(const std::string& t) {
  const auto [inner, times] = list_body(t);
  std::vector<std::vector<double>> one;
  if (!inner.empty()) {
    if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']') bad("bad rows " + t);
    const std::string rows = inner.substr(1, inner.size() - 2);
    for (size_t start = 0;;) {
      const size_t end = rows.find("],[", start);
      one.push_back(parse_values(rows.substr(start, end == std::string::npos ? end : end - start)));
      if (end == std::string::npos) break;
      start = end + 3;
    }
  }
  ParsedRows out;
  for (const std::vector<double>& row : repeated(one, times)) {
    if (out.n == 0) {
      out.width = row.size();
    } else if (row.size() != out.width) {
      out.ragged = Rows::Ragged{out.n, row.size()};
      break;
    }
    out.values.insert(out.values.end(), row.begin(), row.end());
    ++out.n;
  }
  return out;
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

// What a token is parsed into for a body parameter of type T, and what the
// body is given (the driver's counterpart of the module's converters).
template <class T>
struct Token;

template <>
struct Token<double> {
  double v = 0;
  void parse(const std::string& t, Objects&) { v = parse_f64(t); }
  double get() const { return v; }
};

template <>
struct Token<F32> {
  F32 v;
  void parse(const std::string& t, Objects&) { v = F32::of(parse_f64(t)); }
  F32 get() const { return v; }
};

template <>
struct Token<U64> {
  U64 v;
  void parse(const std::string& t, Objects&) { v.v = parse_u64(t); }
  U64 get() const { return v; }
};

// A column over the parsed values, read in place.
template <>
struct Token<Floats> {
  std::vector<double> v;
  Floats col;
  void parse(const std::string& t, Objects&) {
    v = parse_floats(t);
    col = Floats(v);
  }
  const Floats& get() const { return col; }
};

// A table over the parsed rows, read like a row-major array.
template <>
struct Token<Rows> {
  ParsedRows v;
  Rows table;
  void parse(const std::string& t, Objects&) {
    v = parse_rows(t);
    table = Rows::of_rows(v.values.data(), v.n, v.width);
    table.ragged = v.ragged;
  }
  const Rows& get() const { return table; }
};

// x:HEX
template <>
struct Token<BytesArg> {
  Bytes v;
  void parse(const std::string& t, Objects&) { v = parse_bytes(t); }
  BytesArg get() const { return BytesArg{v}; }
};

// 'text': the text between the quotes, as UTF-8.
template <>
struct Token<Key> {
  std::string v;
  void parse(const std::string& t, Objects&) {
    if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') bad("bad key " + t);
    v = t.substr(1, t.size() - 2);
  }
  Key get() const { return Key{v}; }
};

// ['text','text',...] (optionally *N): a column of keys, held as the codes
// of its distinct keys (as the module holds a list of str).
template <>
struct Token<Keys> {
  std::vector<std::string> distinct;
  std::vector<std::string_view> dict;
  std::vector<uint32_t> codes;
  Keys col;
  void parse(const std::string& t, Objects&) {
    const auto [inner, times] = list_body(t);
    std::vector<std::string> one;
    if (!inner.empty()) {
      if (inner.size() < 2 || inner.front() != '\'' || inner.back() != '\'') bad("bad keys " + t);
      const std::string body = inner.substr(1, inner.size() - 2);
      for (size_t start = 0;;) {
        const size_t end = body.find("','", start);
        one.push_back(body.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 3;
      }
    }
    std::map<std::string, uint32_t> seen;
    for (const std::string& k : repeated(one, times)) {
      auto [it, added] = seen.try_emplace(k, static_cast<uint32_t>(distinct.size()));
      if (added) distinct.push_back(k);
      codes.push_back(it->second);
    }
    dict.assign(distinct.begin(), distinct.end());
    KeyChunk c;
    c.kind = KeyChunk::Kind::Codes;
    c.n = codes.size();
    c.base = codes.data();
    c.stride = sizeof(uint32_t);
    c.elem = Elem::U32;
    c.dict = dict;
    col.append(c);
  }
  const Keys& get() const { return col; }
};

// @OBJ, an instance of C.
template <class C>
struct Token<In<C>> {
  In<C> v;
  void parse(const std::string& t, Objects& objects) {
    if (t.empty() || t[0] != '@') bad("expected an object, got " + t);
    auto it = objects.find(t.substr(1));
    if (it == objects.end()) bad("no object " + t);
    if (it->second->cls != &info<C>()) bad(t + " is not a " + std::string(C::name.view()));
    v.p = &state_of<C>(*it->second);
  }
  In<C> get() const { return v; }
};

// ---- Calls ----------------------------------------------------------------

template <class C>
Outcome made(New<C>&& n) {
  return Outcome{std::nullopt, std::make_unique<Instance<C>>(std::move(n.state))};
}

template <class R>
Outcome result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (is_stat<T>) {
    if (!r) return Outcome{error_text(stat_error_name(r.error())), nullptr};
    return result(std::move(r).value());
  } else if constexpr (is_optional<T>) {
    if (!r) return Outcome{error_text("undefined"), nullptr};
    return result(std::move(*r));
  } else if constexpr (is_new<T>) {
    return made(std::move(r));
  } else {
    return Outcome{fmt(r), nullptr};
  }
}

template <auto Body, class... A>
Outcome run_body(A&&... a) {
  if constexpr (std::is_void_v<decltype(Body(std::forward<A>(a)...))>) {
    Body(std::forward<A>(a)...);
    return {};
  } else {
    return result(Body(std::forward<A>(a)...));
  }
}

// Method M of class C (C is void for a module function) on the receiver
// `self` and the argument tokens. A ValueError of the module becomes a
// "!KIND" text; any other failure is an error of the cases file.
template <class C, class M>
Outcome call(Object* self, const Tokens& toks, Objects& objects) {
  using Params = typename M::Params;
  if (toks.size() != M::arity) bad("expected " + std::to_string(M::arity) + " arguments");
  try {
    return [&]<size_t... I>(std::index_sequence<I...>) -> Outcome {
      std::tuple<Token<std::tuple_element_t<I, Params>>...> args;
      (std::get<I>(args).parse(toks[I], objects), ...);
      if constexpr (M::access == Access::None)
        return run_body<M::body>(std::get<I>(args).get()...);
      else
        return run_body<M::body>(typename M::Receiver{state_of<C>(*self)}, std::get<I>(args).get()...);
    }(std::make_index_sequence<M::arity>{});
  } catch (const Refused& r) {
    if (r.kind != Refused::Value) bad(r.message);
    return Outcome{value_error(r.message), nullptr};
  } catch (const InternalFailure& f) {
    bad(f.message);
  }
}

template <class C, class... M>
std::map<std::string, MethodInfo> method_map(List<M...>) {
  return {{std::string(M::name.view()), MethodInfo{&call<C, M>, M::access == Access::None}}...};
}

template <class C>
const ClassInfo& info() {
  static const ClassInfo c{
      std::string(C::name.view()),
      &call<C, InitFor<C>>,
      method_map<C>(MethodsOf<C>{}),
      [](Object& o) { return byte_form<C>(state_of<C>(o)); },
      [](Object& o) -> std::unique_ptr<Object> {
        return std::make_unique<Instance<C>>(state_of_form<C>(byte_form<C>(state_of<C>(o))));
      },
  };
  return c;
}

// The module table: classes by name, functions by name.
struct Module {
  std::map<std::string, const ClassInfo*> classes;
  std::map<std::string, Call> functions;

  template <class... E>
  explicit Module(List<E...>) {
    (add<E>(), ...);
  }
  template <class E>
  void add() {
    if constexpr (is_function<E>)
      functions[std::string(E::name.view())] = &call<void, E>;
    else
      classes[std::string(E::name.view())] = &info<E>();
  }
};

// ---- The operation list ---------------------------------------------------

template <class M>
std::string signature_line(std::string_view owner) {
  std::string s(owner);
  if (!s.empty()) s += ".";
  return s + std::string(M::name.view()) + "(" + std::string(M::params.view()) + ")\n";
}

template <class C, class... M>
std::string class_lines(List<M...>) {
  return signature_line<InitFor<C>>(C::name.view()) + (signature_line<M>(C::name.view()) + ... + "");
}

template <class E>
std::string entry_lines() {
  if constexpr (is_function<E>)
    return signature_line<E>("");
  else
    return class_lines<E>(MethodsOf<E>{});
}

template <class... E>
std::string operation_list(List<E...>) {
  return (entry_lines<E>() + ... + "");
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
  explicit Replay(std::string& out) : out_(out), module_(ModuleTable{}) {}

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
  Object& object(const std::string& name) {
    auto it = objects_.find(name);
    if (it == objects_.end()) bad("no object " + name);
    return *it->second;
  }

  const ClassInfo& class_named(const std::string& name) {
    auto it = module_.classes.find(name);
    if (it == module_.classes.end()) bad("no class " + name);
    return *it->second;
  }

  const MethodInfo& method(const ClassInfo& c, const std::string& name) {
    auto it = c.methods.find(name);
    if (it == c.methods.end()) bad(c.name + " has no method " + name);
    return it->second;
  }

  Outcome call(Object& o, const std::string& name, const Tokens& toks) {
    return method(*o.cls, name).call(&o, toks, objects_);
  }

  void emit(const std::string& what, const std::string& result) { out_ += what + " -> " + result + "\n"; }

  void statement(const std::vector<std::string>& t) {
    if (t[0] == "dump") {
      Object& o = object(t.at(1));
      auto r = readouts_.find(o.cls->name);
      if (r == readouts_.end()) bad("no readouts for " + o.cls->name);
      for (const std::string& name : r->second) {
        // "pickled": the byte form inside the class's pickle.
        Outcome res = name == "pickled" ? Outcome{fmt(o.cls->pickled(o)), nullptr} : call(o, name, {});
        if (!res.text) bad(o.cls->name + "." + name + " returned no readout");
        emit(t[1] + "." + name, *res.text);
      }
    } else if (t.size() >= 3 && t[1] == "=") {
      assign(t);
    } else {
      const size_t dot = t[0].find('.');
      if (dot == std::string::npos) bad("not a call: " + join(t));
      const std::string name = t[0].substr(0, dot), method = t[0].substr(dot + 1);
      if (name == "tallix") {
        function(method, t);
        return;
      }
      std::vector<Tokens> groups(1);
      for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] == "|")
          groups.emplace_back();
        else
          groups.back().push_back(t[i]);
      }
      for (const Tokens& args : groups) {
        Outcome res = call(object(name), method, args);
        if (res.made) bad(t[0] + " returns an object: assign it");
        if (res.text) {
          std::vector<std::string> shown{t[0]};
          shown.insert(shown.end(), args.begin(), args.end());
          emit(join(shown), *res.text);
        }
      }
    }
  }

  // A module function: tallix.NAME ARGS.
  void function(const std::string& name, const std::vector<std::string>& t) {
    auto it = module_.functions.find(name);
    if (it == module_.functions.end()) bad("no function " + name);
    Outcome res = it->second(nullptr, Tokens(t.begin() + 1, t.end()), objects_);
    if (!res.text) bad("tallix." + name + " returned nothing");
    emit(join(t), *res.text);
  }

  void assign(const std::vector<std::string>& t) {
    const std::string& target = t[0];
    const std::string& rhs = t[2];
    const Tokens args(t.begin() + 3, t.end());
    Outcome made;
    if (rhs == "reload") {
      Object& src = object(args.at(0));
      made.made = src.cls->reload(src);
    } else if (const size_t dot = rhs.find('.'); dot == std::string::npos) {
      made = class_named(rhs).init(nullptr, args, objects_);  // constructor
    } else if (const std::string head = rhs.substr(0, dot); objects_.count(head)) {
      made = call(object(head), rhs.substr(dot + 1), args);  // a method returning an object
    } else {
      const MethodInfo& m = method(class_named(head), rhs.substr(dot + 1));
      if (!m.is_static) bad(rhs + " is not a static method");
      made = m.call(nullptr, args, objects_);
    }
    if (made.made) {
      objects_[target] = std::move(made.made);
    } else {
      if (!made.text) bad(rhs + " returned no object");
      emit(join(t), *made.text);
    }
  }

  std::string& out_;
  Module module_;
  std::map<std::string, std::vector<std::string>> readouts_;
  Objects objects_;
  bool in_case_ = false;
};

}  // namespace
}  // namespace tallix::golden

int main(int argc, char** argv) {
  if (const std::string& wrong = tallix::kernel_setting_error(); !wrong.empty()) {
    std::fprintf(stderr, "%s\n", wrong.c_str());
    return 2;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASES_FILE | --list\n", argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) == "--list") {
    const std::string list = tallix::golden::operation_list(tallix::api::ModuleTable{});
    std::fwrite(list.data(), 1, list.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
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
