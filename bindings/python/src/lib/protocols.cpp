/*
 * Builds the tuple that __reduce__ returns and the text of a repr. reduce_value() reports failure
 * by throwing to its caller, while repr_text() is noexcept and turns what it catches into a Python
 * exception itself.
 */
#include "protocols.h"

namespace tallix::py {

namespace {

// "1.5", "inf", "nan": Python's repr of a float.
std::string float_repr(double x) {
  // The flag keeps a whole number recognisable as a float: 2 is shown as "2.0".
  char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!s) throw ErrorAlreadySet{};
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// " name=value", or " name" for a field without a value.
void append_field(std::string& out, const api::Field& f) {
  out += ' ';
  out += f.name;
  if (std::holds_alternative<std::monostate>(f.value)) return;
  out += '=';
  if (const auto* u = std::get_if<uint64_t>(&f.value))
    out += std::to_string(*u);
  else
    out += float_repr(std::get<double>(f.value));
}

}  // namespace

Owned reduce_value(PyObject* restore, const Bytes& form) {
  Ref bytes{to_py(form)};
  if (!bytes) throw ErrorAlreadySet{};
  // Each "O" takes its own reference, so bytes can be released on return and restore stays the
  // caller's.
  PyObject* t = Py_BuildValue("(O(O))", restore, bytes.get());
  if (!t) throw ErrorAlreadySet{};
  return Owned{t};
}

PyObject* repr_text(const char* name, bool busy, const api::Fields* fields) noexcept {
  try {
    std::string text = "<tallix.";
    text += name;
    if (busy) {
      text += " (being modified)";
    } else if (fields) {
      std::string shown;
      // Fields are gathered apart from text, so a failure partway drops them all and leaves
      // "<tallix.NAME>".
      try {
        for (const api::Field& f : *fields) append_field(shown, f);
      } catch (...) {
        PyErr_Clear();
        shown.clear();
      }
      text += shown;
    }
    text += ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } catch (...) {
    return translate_current_exception();
  }
}

}  // namespace tallix::py
