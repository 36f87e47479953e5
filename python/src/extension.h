// The Python extension's shared records and declarations. dadeze._dadeze loads libdadeze.so
// through the host loader and drives it through its counting entries, as every host does, and
// resolves code-set names through the host layer's name index.
//
// Whole buffers are converted in C: a str of kind 2 is handed to the module as it is, kinds 1
// and 4 are widened or narrowed in blocks; a character beyond U+FFFF becomes a unit that the table
// cannot convert, so it fails or is substituted at its own position like any other unconvertible
// character. Errors are found where the module stops, their spans and kinds told by the host
// layer's converter_probe (as in every host); Python's error handlers then decide.
//
// The files: loading.cpp (the module and its tables), errors.cpp (C++ exceptions and Python's
// error handlers), converter_state.cpp (a converter's handles and shift state), encoding.cpp,
// decoding.cpp, converter_type.cpp (the Python type Converter) and module.cpp (the module's
// functions and its initialisation).
#ifndef DADEZE_PYTHON_EXTENSION_H
#define DADEZE_PYTHON_EXTENSION_H

// Every file of the extension includes this header first: Python.h comes before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadeze/dadeze.h"
#include "host/host_loader.h"

// The build tree's table directory when the extension is built by CMake, for messages.
#ifndef DADEZE_PY_BUILD_TABLES
#define DADEZE_PY_BUILD_TABLES ""
#endif

namespace dadeze::python {

// Units widened or narrowed per block; big enough that the module call dominates.
inline constexpr size_t UNIT_BLOCK = 16384;
// Conversions at least this long run without the interpreter lock.
inline constexpr size_t RELEASE_GIL_AT = 8192;
// After an error the next conversion holds the lock over at most this many units or bytes: where
// errors are dense, taking the lock back for each would cost more than the conversion (with
// another thread running, many times more). A stretch without errors goes back to long calls.
inline constexpr size_t AFTER_ERROR_RUN = RELEASE_GIL_AT - 1;

// ---- loading (loading.cpp) ----

extern host::loaded_module the_module;

// Loads libdadeze.so.1 once, or sets ImportError.
bool ensure_module();
bool extension_in_build_tree();
// The table type of a table file, kept for the life of the process.
std::optional<unsigned> table_type_of(const std::string &path, std::string *reason);
// A hint for the build tree, whose module searches its default directory, not the build's tables.
std::string build_tree_hint();

// ---- C++ exceptions at the interpreter's boundary ----
// No C++ exception may cross into the interpreter (it would abort it): every entry called by
// Python runs through `guarded`, which turns them into Python errors.

// Sets the Python error for the C++ exception being handled (errors.cpp).
void set_error_from_exception();

template <typename F> auto guarded(F &&body, decltype(body()) failed) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        set_error_from_exception();
        return failed;
    }
}

// A reference owned by the C++ scope that holds it.
struct owned_ref {
    PyObject *ref = nullptr;
    owned_ref() = default;
    explicit owned_ref(PyObject *o) : ref(o) {}
    owned_ref(const owned_ref &) = delete;
    owned_ref &operator=(const owned_ref &) = delete;
    ~owned_ref() { Py_XDECREF(ref); }
    void reset(PyObject *o) {
        Py_XDECREF(ref);
        ref = o;
    }
};

// Text for the module (a name or modifiers) from a str: UTF-8, with no NUL, which would cut it
// short (converter_type.cpp).
bool c_text(PyObject *object, const char *what, std::string *out);

// ---- error handlers (errors.cpp) ----

enum class handler_kind { strict, replace, ignore, callback };

handler_kind kind_of(const char *errors);

// The replacement and the position to go on from, as an error handler returned them; newpos is
// made absolute and checked against the input length.
bool parse_handler_result(PyObject *result, Py_ssize_t length, bool encoding, PyObject **replacement,
                          Py_ssize_t *newpos);

// The registered handler of one call, looked up at its first error, and the UnicodeError object
// it is given: made for the first error and moved on to each next one, as Python's own codecs do
// (a handler that keeps it sees the last error).
struct handler_call {
    const char *errors;
    owned_ref handler;
    owned_ref exception;

    explicit handler_call(const char *name) : errors(name) {}
    // New reference to the handler's result for `exception`, or nullptr with its exception set.
    PyObject *call() {
        if (handler.ref == nullptr) handler.reset(PyCodec_LookupError(errors));
        return handler.ref == nullptr ? nullptr : PyObject_CallOneArg(handler.ref, exception.ref);
    }
    // Points the exception at [start, end) of `object` (made on the first call from `type`).
    bool point_at(PyObject *type, const char *encoding, PyObject *object, Py_ssize_t start, Py_ssize_t end,
                  const char *reason) {
        if (exception.ref == nullptr) {
            exception.reset(PyObject_CallFunction(type, "sOnns", encoding, object, start, end, reason));
            return exception.ref != nullptr;
        }
        const bool encoding_error = type == PyExc_UnicodeEncodeError;
        return (encoding_error ? PyUnicodeEncodeError_SetStart(exception.ref, start)
                               : PyUnicodeDecodeError_SetStart(exception.ref, start)) == 0 &&
               (encoding_error ? PyUnicodeEncodeError_SetEnd(exception.ref, end)
                               : PyUnicodeDecodeError_SetEnd(exception.ref, end)) == 0 &&
               (encoding_error ? PyUnicodeEncodeError_SetReason(exception.ref, reason)
                               : PyUnicodeDecodeError_SetReason(exception.ref, reason)) == 0;
    }
    // Raises the exception as it stands (strict).
    void raise(PyObject *type) { PyErr_SetObject(type, exception.ref); }
};

// ---- a converter's state (converter_state.cpp) ----

struct coder_state {
    std::string encoding;   // the name shown in UnicodeError objects
    std::string table;      // the exact name opened
    std::string modifiers;  // the caller's, without "@"
    bool caller_sub = false;
    unsigned type = 0;

    converter_handle *enc_plain = nullptr;   // the caller's modifiers, sub=no unless they chose
    converter_handle *enc_subst = nullptr;   // sub=from-ucs, for errors="replace"
    bool enc_subst_unusable = false;         // the table has no substitution bytes it can use
    converter_handle *enc_active = nullptr;  // the handle that holds the output's shift state

    converter_handle *dec = nullptr;        // the caller's modifiers, sub=no unless they chose
    converter_handle *dec_probe = nullptr;  // sub=to-ucs: converter_probe's, for spans of refused input
    std::vector<unsigned char> pending;     // an incomplete character kept for the next call

    int placeholder = -1;  // the unit written for characters beyond U+FFFF; -1 not yet chosen
    long dbcs_unit = -1;   // stateful: a unit written in double-byte mode; -1 unknown, -2 none
    Py_ssize_t substitutions = 0;

    coder_state() = default;
    coder_state(const coder_state &) = delete;
    coder_state &operator=(const coder_state &) = delete;
    ~coder_state();
};

std::string open_name(const coder_state &s, const char *sub_mode);
// Opens a handle, or sets a Python error that says why not.
converter_handle *open_handle(const coder_state &s, const std::string &name, bool to_ucs);
void close_handle(converter_handle **h);

// The output's shift state of a stateful table (0 for the others), read and set through h.
int encode_shift_state(coder_state *s, converter_handle *h);
void set_encode_shift_state(coder_state *s, converter_handle *h, int shifted);

// ---- the conversions (encoding.cpp, decoding.cpp) ----

PyObject *encode(coder_state *s, PyObject *text, const char *errors, bool final);
// The decoding handle, opened at first use.
converter_handle *decoder_handle(coder_state *s);
PyObject *decode(coder_state *s, const unsigned char *data, size_t data_length, const char *errors, bool final);

// ---- the Python type (converter_type.cpp) ----

extern PyType_Spec converter_spec;

}  // namespace dadeze::python

#endif
