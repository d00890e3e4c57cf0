/*
 * Turns the C++ exception being handled into a pending Python error, and owns the exception type
 * used for internal failures. translate_current_exception() sorts the exception by type;
 * unexpected ones go through set_internal_failure(), which writes a report naming the thread and
 * then sets the error. The type sits in one process-wide pointer, and until
 * create_internal_error_type() has filled it, SystemError stands in.
 */
#include "exceptions.h"

#include <new>
#include <stdexcept>

#include "work.h"

namespace tallix::py {

namespace {
PyObject* g_internal_error = nullptr;  // created once per process, never freed

// Name of the current thread for the failure report: threading's name when
// it can be had, else the thread identifier. Attribute names are interned
// once; any error met here is dropped and the pending one kept.
std::string current_thread_name() {
  // The fallback is built first, so a failure in any later step still leaves a usable name.
  std::string name = "thread " + std::to_string(PyThread_get_thread_ident());
  static PyObject* const current_thread = PyUnicode_InternFromString("current_thread");
  static PyObject* const name_attr = PyUnicode_InternFromString("name");
  if (!current_thread || !name_attr) return name;
  PyObject *type, *value, *tb;
  // The import and the attribute lookups need a clear error indicator, so a pending error is set
  // aside here and put back at the end.
  PyErr_Fetch(&type, &value, &tb);
  if (Ref threading{PyImport_ImportModule("threading")}) {
    Ref fn{PyObject_GetAttr(threading.get(), current_thread)};
    if (Ref th{fn ? PyObject_CallNoArgs(fn.get()) : nullptr}) {
      if (Ref n{PyObject_GetAttr(th.get(), name_attr)}; n && PyUnicode_Check(n.get())) {
        Py_ssize_t len;
        if (const char* s = PyUnicode_AsUTF8AndSize(n.get(), &len)) name.assign(s, len);
      }
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return name;
}
}  // namespace

bool create_internal_error_type() {
  // A repeated call keeps the existing type, so references to it already handed out stay valid.
  if (g_internal_error) return true;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "tallix.InternalError",
      "An internal invariant of tallix failed. The call was abandoned before it could leave "
      "an object in a corrupt state. Derives from BaseException so that it is not swallowed "
      "by 'except Exception'. Pickles by name with its message, so that it crosses process "
      "boundaries.",
      PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

void set_internal_failure(const InternalFailure& f) {
  const std::string thread = current_thread_name();
  // PySys_WriteStderr limits a message to 1000 bytes. The precisions add up to 200 + 300 + 400 =
  // 900, which leaves room for the fixed text and the line number.
  PySys_WriteStderr("tallix: internal failure in '%.200s' at %.300s:%u: %.400s\n", thread.c_str(),
                    f.where.file_name(), static_cast<unsigned>(f.where.line()), f.message.c_str());
  PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, f.message.c_str());
}

PyObject* translate_current_exception() noexcept {
  try {
    // Rethrows so that the handlers can select by type; with no exception being handled this would
    // end the process. bad_alloc and length_error derive from std::exception, so their handlers
    // must stay ahead of the general one.
    throw;
  } catch (const api::Refused& r) {
    PyObject* type = r.kind == api::Refused::Overflow ? PyExc_OverflowError
                     : r.kind == api::Refused::Type   ? PyExc_TypeError
                                                      : PyExc_ValueError;
    PyErr_SetString(type, r.text.empty() ? r.message : r.text.c_str());
  } catch (const api::Interrupted&) {
    // The signal handler's exception, raised while the work was stopping.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, api::kNoErrorSet);
  } catch (const InternalFailure& f) {
    set_internal_failure(f);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // A standard exception carries no source location, so the report gives this line and not the
    // place of the throw.
    set_internal_failure(InternalFailure{e.what(), std::source_location::current()});
  } catch (...) {
    set_internal_failure(InternalFailure{api::kUnknownException, std::source_location::current()});
  }
  return nullptr;
}

}  // namespace tallix::py
