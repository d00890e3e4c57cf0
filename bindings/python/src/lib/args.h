// Signature-driven argument parsing for METH_FASTCALL | METH_KEYWORDS calls.
//
// A class method's parameters can each be given by position or by keyword
// and none is optional. A module function's parameter list may also give
// defaults ("axis=None": the parameter is optional, and absent from the
// parsed arguments when not given) and a "*", after which parameters are
// keyword-only, as in a Python signature. The common call (all positional, no keywords) costs one count
// comparison; keywords are matched by identity against interned names first,
// then by string comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "py.h"

namespace tallix::py {

struct Signature {
  std::string qualname;             // "SumF64.add()", "SumF64.__new__()", "dot()"
  std::vector<std::string> names;   // parameter names, in order
  std::vector<PyObject*> interned;  // interned str of each name (immortal for our purposes)
  size_t required = 0;              // the first `required` parameters have no default
  size_t positional = 0;            // the first `positional` parameters may be given by position

  Signature(std::string qualname, std::string_view params);
  size_t size() const { return names.size(); }
};

// The general case of parse_args (keywords, wrong counts). A parameter that
// has a default and is not given is NULL in `out`.
bool parse_args_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// The call's arguments in parameter order (borrowed references) for a
// signature of N parameters: `args` itself for the common call (all
// positional, no keywords, handled inline with N a constant), otherwise
// `out` filled by the general case. NULL with TypeError set (the
// interpreter's wording) on a mismatch.
template <size_t N>
inline PyObject* const* parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   PyObject** out) {
  if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) [[likely]]
    return args;
  return parse_args_slow(sig, args, nargs, kwnames, out) ? out : nullptr;
}

// The same for a tp_new call (args tuple, kwargs dict or NULL).
bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tallix::py
