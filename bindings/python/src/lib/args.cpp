/*
 * Matches the arguments of a Python call to a parameter list written as text, such as "x, y=0". A
 * Signature holds that text in parsed form; two parse functions, one for each CPython calling
 * convention, use it to fill out, an array with one slot per parameter. Both reject surplus
 * positional arguments first, place the rest, add the keyword ones by name and finally look for
 * missing parameters. A slot still null after success stands for an omitted parameter that has a
 * default.
 */
#include "args.h"

#include <algorithm>
#include <cstring>

namespace tallix::py {

Signature::Signature(std::string q, std::string_view params) : qualname(std::move(q)) {
  bool keyword_only = false;
  size_t i = 0;
  while (i < params.size()) {
    size_t j = params.find(',', i);
    // Commas split the text before '=' is looked for, so a default must not contain one.
    if (j == std::string_view::npos) j = params.size();
    std::string_view n = params.substr(i, j - i);
    i = j + 1;
    const size_t eq = n.find('=');
    const bool has_default = eq != std::string_view::npos;
    if (has_default) n = n.substr(0, eq);
    while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    if (n == "*") {
      keyword_only = true;
      continue;
    }
    if (n.empty()) continue;
    names.emplace_back(n);
    // Both counts are prefix lengths of names: "x, y=0, *, flag=False" gives three names, required
    // 1 and positional 2.
    if (!has_default) required = names.size();
    if (!keyword_only) positional = names.size();
  }
  for (const auto& n : names) {
    PyObject* s = PyUnicode_InternFromString(n.c_str());
    interned.push_back(s);  // kept for the life of the process (NULL only on failure)
  }
}

namespace {

// Identity against the interned names settles the usual call without comparing text; the second
// pass is for an equal key that is another object, as a key built at run time may be.
Py_ssize_t find_name(const Signature& sig, PyObject* key) {
  const size_t n = sig.size();
  for (size_t i = 0; i < n; ++i)
    if (sig.interned[i] == key) return static_cast<Py_ssize_t>(i);
  for (size_t i = 0; i < n; ++i)
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) return static_cast<Py_ssize_t>(i);
  return -1;
}

bool too_many(const Signature& sig, Py_ssize_t given) {
  const auto most = static_cast<Py_ssize_t>(sig.positional);
  // The smaller count is taken because keyword-only parameters can push required past positional.
  const auto least = static_cast<Py_ssize_t>(std::min(sig.required, sig.positional));
  const char* verb = given == 1 ? "was" : "were";
  if (least < most)
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                 sig.qualname.c_str(), least, most, given, verb);
  else
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.qualname.c_str(), most,
                 given, verb);
  return false;
}

bool report_missing(const Signature& sig, PyObject** out) {
  std::vector<const std::string*> missing;
  for (size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(&sig.names[i]);
  if (missing.empty()) return true;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += "'" + *missing[i] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s",
               sig.qualname.c_str(), static_cast<Py_ssize_t>(missing.size()),
               missing.size() == 1 ? "" : "s", list.c_str());
  return false;
}

// Places the keyword argument `key` = `value`.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t i = find_name(sig, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.qualname.c_str(), key);
    return false;
  }
  // A filled slot means that a positional argument or an earlier keyword got there first, which is
  // why the callers null the unused slots beforehand.
  if (out[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.qualname.c_str(), key);
    return false;
  }
  out[i] = value;
  return true;
}

}  // namespace

bool parse_args_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(sig.size());
  if (nargs > static_cast<Py_ssize_t>(sig.positional)) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    // Keyword values follow the positional ones in args, so name k belongs to args[nargs + k].
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (!place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  }
  return report_missing(sig, out);
}

bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(sig.size());
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs > static_cast<Py_ssize_t>(sig.positional)) return too_many(sig, nargs);
  // The slots hold borrowed references, so args and kwargs must outlive their use.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GetItem(args, i) : nullptr;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return report_missing(sig, out);
}

}  // namespace tallix::py
