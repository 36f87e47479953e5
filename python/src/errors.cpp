// Errors at the interpreter's boundary: C++ exceptions turned into Python errors (the guard of
// every entry, extension.h's `guarded`), and the answers of Python's error handlers.
#include "extension.h"

#include <cstring>
#include <exception>
#include <new>

namespace dadeze::python {

void set_error_from_exception() {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_Format(PyExc_SystemError, "dadeze: internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "dadeze: internal error (unknown C++ exception)");
    }
}

handler_kind kind_of(const char *errors) {
    if (errors == nullptr || std::strcmp(errors, "strict") == 0) return handler_kind::strict;
    if (std::strcmp(errors, "replace") == 0) return handler_kind::replace;
    if (std::strcmp(errors, "ignore") == 0) return handler_kind::ignore;
    return handler_kind::callback;
}

// The replacement and the position to go on from, as an error handler returned them; newpos is
// made absolute and checked against the input length.
bool parse_handler_result(PyObject *result, Py_ssize_t length, bool encoding, PyObject **replacement,
                          Py_ssize_t *newpos) {
    PyObject *rep = nullptr;
    if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2 || !PyArg_ParseTuple(result, "On", &rep, newpos) ||
        !(PyUnicode_Check(rep) || (encoding && PyBytes_Check(rep)))) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, encoding ? "encoding error handler must return (str/bytes, int) tuple"
                                                      : "decoding error handler must return (str, int) tuple");
        }
        return false;
    }
    if (*newpos < 0) *newpos += length;
    if (*newpos < 0 || *newpos > length) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", *newpos);
        return false;
    }
    *replacement = rep;
    return true;
}

}  // namespace dadeze::python
