// dadeze._dadeze: the Python binding's C extension. It loads libdadeze.so through the host loader
// and drives it through its counting entries, as every host does, and resolves code-set names
// through the host layer's name index.
//
// Whole buffers are converted in C: a str of kind 2 is handed to the module as it is, kinds 1
// and 4 are widened or narrowed in blocks; a character beyond U+FFFF becomes a unit that the table
// cannot convert, so it fails or is substituted at its own position like any other unconvertible
// character. Errors are found where the module stops, their spans and kinds told by the host
// layer's converter_probe (as in every host); Python's error handlers then decide.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/table_type_names.h"
#include "dadeze/dadeze.h"
#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "host/modifier_check.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_listing.h"
#include "tables/search_rules.h"
#include "tables/table_format.h"

// Where libdadeze.so.1 lies, seen from the directory of this extension (or an absolute path).
#ifndef DADEZE_PY_LIBRARY_DIR
#define DADEZE_PY_LIBRARY_DIR "."
#endif
// The build tree's table directory when the extension is built by CMake, for messages.
#ifndef DADEZE_PY_BUILD_TABLES
#define DADEZE_PY_BUILD_TABLES ""
#endif

namespace host = dadeze::host;
using dadeze::TABLE_DBCS;
using dadeze::TABLE_SBCS;
using dadeze::TABLE_SOSI;

namespace {

constexpr unsigned char SHIFT_OUT = 0x0E;
// Units widened or narrowed per block; big enough that the module call dominates.
constexpr size_t UNIT_BLOCK = 16384;
// Conversions at least this long run without the interpreter lock.
constexpr size_t RELEASE_GIL_AT = 8192;
// After an error the next conversion holds the lock over at most this many units or bytes: where
// errors are dense, taking the lock back for each would cost more than the conversion (with
// another thread running, many times more). A stretch without errors goes back to long calls.
constexpr size_t AFTER_ERROR_RUN = RELEASE_GIL_AT - 1;

// One loaded library serves all converters of the process. The address of this object also tells
// extension_path() which file the extension was loaded from, so it has to stay an object of this
// extension.
host::loaded_module the_module;
bool module_loaded = false;

// The real path of this extension (from one of its own objects), or empty.
std::string extension_path() { return host::object_path_of(&the_module); }

// Loads the library once; later calls return at the flag. The flag is set after success alone, so
// a failed load leaves ImportError set and the next call tries again. Both the module's import and
// converter_init come through here before they use the_module.
bool ensure_module() {
    if (module_loaded) return true;
    std::string error;
    if (!host::load_first_candidate(host::module_library_candidates_for_object(extension_path(), DADEZE_PY_LIBRARY_DIR),
                                    &the_module, &error)) {
        PyErr_SetString(PyExc_ImportError, ("dadeze: " + error).c_str());
        return false;
    }
    module_loaded = true;
    return true;
}

bool extension_in_build_tree() { return host::object_in_build_tree(extension_path()); }

// The table type of each table file opened so far; the module keeps its tables for the life of
// the process as well.
std::map<std::string, unsigned> table_types;

// Looks in the cache first and stores successes only, so a file that was refused is examined again
// next time, with a fresh reason. The key is the path text: one file reached by two spellings gets
// two entries.
std::optional<unsigned> table_type_of(const std::string &path, std::string *reason) {
    auto known = table_types.find(path);
    if (known != table_types.end()) return known->second;
    std::optional<unsigned> type = host::table_file_type(path, reason);
    if (type) table_types[path] = *type;
    return type;
}

// A hint for the build tree, whose module searches its default directory, not the build's tables.
std::string build_tree_hint() { return host::build_tree_hint(DADEZE_PY_BUILD_TABLES, extension_in_build_tree()); }

// ---- C++ exceptions at the interpreter's boundary ----
// No C++ exception may cross into the interpreter (it would abort it): every entry called by
// Python runs through `guarded`, which turns them into Python errors.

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

// A buffer taken from a Python object, released with its scope.
struct held_buffer {
    Py_buffer view{};
    bool held = false;
    held_buffer() = default;
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;
    ~held_buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Text for the module (a name or modifiers) from a str: UTF-8, with no NUL, which would cut it short.
bool c_text(PyObject *object, const char *what, std::string *out) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_Format(PyExc_ValueError, "%s must not contain a NUL character", what);
        return false;
    }
    out->assign(text, static_cast<size_t>(size));
    return true;
}

// 0 or 1, the mode of a shift state given back by Python.
bool shift_flag(PyObject *object, const char *what, int *out) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    }
    if (value != 0 && value != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be 0 or 1", what);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// ---- error handlers ----

enum class handler_kind { strict, replace, ignore, callback };

// A null pointer is what the "z" argument format yields for None, and it counts as strict. Any
// other unknown name becomes a callback without being looked up here, so a misspelt handler name
// shows up at the first character that fails, not before.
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

// ---- the converter object ----

struct coder_state {
    std::string encoding;   // the name shown in UnicodeError objects
    std::string table;      // the exact name opened
    std::string modifiers;  // the caller's, without "@"
    // True when the caller's modifiers hold a sub= item. The main handles are then opened with the
    // modifiers just as given, and errors="replace" does not switch to enc_subst, so the caller's
    // choice stands.
    bool caller_sub = false;
    // The table type from the file. It sets the first estimate of the output size, tells whether
    // there is a shift state to look after, and decides how the length of a refused character is
    // found.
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
    // Set to 0 at the start of each encode or decode. It adds up what the module substituted and
    // what the error handling here replaced or dropped.
    Py_ssize_t substitutions = 0;

    coder_state() = default;
    coder_state(const coder_state &) = delete;
    coder_state &operator=(const coder_state &) = delete;
    ~coder_state();
};

// state stays null until converter_init has succeeded, and ready() turns that into an error. It is
// a pointer because tp_alloc gives zeroed memory and runs no C++ constructors. lock admits one
// call at a time to the handles.
struct converter_object {
    PyObject_HEAD
    coder_state *state;
    PyThread_type_lock lock;
};

// Modifiers without any sub= item, to which a substitution mode of our own is added.
std::string modifiers_without_sub(const std::string &modifiers) {
    // The module accepts each key once, so the caller's sub= item must go before another is added:
    // "map=irv,sub=yes,path=yes" becomes "map=irv,path=yes". An empty item after a trailing comma
    // is kept ("map=irv," stays as it is), which leaves the judgement of odd input to the module.
    std::string kept;
    size_t start = 0;
    while (start <= modifiers.size() && !modifiers.empty()) {
        size_t comma = modifiers.find(',', start);
        std::string item = modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.compare(0, 4, "sub=") != 0) kept += (kept.empty() ? "" : ",") + item;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return kept;
}

// With a null sub_mode the caller's modifiers go through untouched. Otherwise their sub= item is
// exchanged: table T with "map=irv,sub=yes" and mode "no" gives "T@map=irv,sub=no", and without
// other modifiers "T@sub=no".
std::string open_name(const coder_state &s, const char *sub_mode) {
    if (sub_mode == nullptr) return s.modifiers.empty() ? s.table : s.table + "@" + s.modifiers;
    std::string others = modifiers_without_sub(s.modifiers);
    return s.table + "@" + others + (others.empty() ? "" : ",") + "sub=" + sub_mode;
}

// Opens a handle, or sets a Python error that says why not.
converter_handle *open_handle(const coder_state &s, const std::string &name, bool to_ucs) {
    int error_number = 0;
    converter_handle *h =
        host::open_converter(the_module, name.c_str(), to_ucs ? s.table.c_str() : nullptr, &error_number);
    if (h != nullptr) return h;
    if (error_number == EINVAL) {
        // A table that opens without the modifiers: they are what is wrong.
        const std::string plain = s.table + "@sub=no";
        int plain_error = 0;
        converter_handle *probe =
            host::open_converter(the_module, plain.c_str(), to_ucs ? s.table.c_str() : nullptr, &plain_error);
        if (probe != nullptr) {
            host::close_converter(the_module, probe);
            const std::string modifiers = name.substr(name.find('@') + 1);
            std::string which =
                host::refused_modifier(the_module, s.table, modifiers, to_ucs ? s.table.c_str() : nullptr);
            if (which.empty()) which = "the modifiers '" + modifiers + "' are not valid together";
            PyErr_Format(PyExc_ValueError, "dadeze: table %s: %s", s.table.c_str(), which.c_str());
            return nullptr;
        }
    }
    PyErr_Format(PyExc_LookupError, "dadeze: cannot open the table %s: %s", s.table.c_str(),
                 std::strerror(error_number));
    return nullptr;
}

// Accepts a null handle and clears the pointer afterwards, so closing twice does no harm and the
// destructor can call it on handles that were never opened.
void close_handle(converter_handle **h) {
    if (*h != nullptr) host::close_converter(the_module, *h);
    *h = nullptr;
}

coder_state::~coder_state() {
    close_handle(&enc_plain);
    close_handle(&enc_subst);
    close_handle(&dec);
    close_handle(&dec_probe);
}

// ---- shift state of stateful tables, and the units the encoder needs ----
// The host layer reads and sets the modes through the module's counting entries; the units it
// finds are kept here, as searching for them takes many calls.

// A unit that the stateful table writes as a pair, found once on a fresh converter. -2 when the
// table has none.
long find_dbcs_unit(coder_state *s) {
    if (s->dbcs_unit != -1) return s->dbcs_unit;
    converter_handle *h = open_handle(*s, open_name(*s, "no"), false);
    if (h == nullptr) {
        PyErr_Clear();
        return -2;
    }
    const long found = host::double_byte_unit(h);
    close_handle(&h);
    s->dbcs_unit = found < 0 ? -2 : found;
    return s->dbcs_unit;
}

int encode_shift_state(coder_state *s, converter_handle *h) {
    if (s->type != TABLE_SOSI) return 0;
    const long unit = find_dbcs_unit(s);
    return host::from_ucs_shift_mode(h, unit < 0 ? -1 : unit);
}

void set_encode_shift_state(coder_state *s, converter_handle *h, int shifted) {
    const long unit = shifted && s->type == TABLE_SOSI ? find_dbcs_unit(s) : -1;
    host::set_from_ucs_shift_mode(h, shifted, unit < 0 ? -1 : unit);
}

// The unit that stands for characters beyond U+FFFF: one that the table cannot convert.
uint16_t placeholder_unit(coder_state *s) {
    if (s->placeholder >= 0) return static_cast<uint16_t>(s->placeholder);
    s->placeholder = 0xFFFF;
    converter_handle *h = open_handle(*s, open_name(*s, "no"), false);
    if (h == nullptr) {
        PyErr_Clear();
        return 0xFFFF;
    }
    s->placeholder = host::unconvertible_unit(h);
    close_handle(&h);
    return static_cast<uint16_t>(s->placeholder);
}

// ---- whole-buffer loops ----
// Written as fixed-size blocks, which compilers vectorize at -O2 as well as at -O3.

constexpr size_t LANES = 16;

// One pass answers both questions the caller has: the result is above 0xFF exactly when some unit
// is, and below 0x80 exactly when all units are. 0x41 and 0xE9 give 0xE9; 0x41 and 0x3042 give
// 0x3043. With n = 40, two blocks of 16 are followed by 8 single units; n = 0 gives 0.
uint16_t or_of_units(const uint16_t *units, size_t n) {
    uint16_t all = 0;
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        uint16_t block = 0;
        for (size_t k = 0; k < LANES; ++k) block |= units[i + k];
        all |= block;
    }
    for (; i < n; ++i) all |= units[i];
    return all;
}

// Drops the high byte of each unit, so the caller must first have established that none is above
// 0xFF; append does so with or_of_units.
void narrow_units(const uint16_t *units, size_t n, Py_UCS1 *out) {
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (size_t k = 0; k < LANES; ++k) out[i + k] = static_cast<Py_UCS1>(units[i + k]);
    }
    for (; i < n; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
}

// Zero extension is the whole conversion, because the first 256 code points are numbered as in
// Latin-1, the form Python uses for one-byte strings.
void widen_bytes(const Py_UCS1 *bytes, size_t n, uint16_t *out) {
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (size_t k = 0; k < LANES; ++k) out[i + k] = bytes[i + k];
    }
    for (; i < n; ++i) out[i] = bytes[i];
}

// ---- encoding ----

struct byte_output {
    // The object is owned here alone, as _PyBytes_Resize requires, and used never exceeds
    // capacity. Resizing may move it, so a pointer from end() is stale after the next reserve.
    PyObject *bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    // The floor of 16 keeps an empty input from getting Python's shared empty bytes object, which
    // must not be written into.
    bool start(size_t size) {
        capacity = std::max<size_t>(size, 16);
        bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        return bytes != nullptr;
    }
    // Grows by half, or to just what is needed if that is more: capacity 100 with 90 used and 20
    // wanted becomes 150. When the resize fails, Python has already freed the object and set bytes
    // to null, so the destructor has nothing left to release and the caller must stop.
    bool reserve(size_t more) {
        if (capacity - used >= more) return true;
        size_t want = std::max(capacity + capacity / 2, used + more);
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(want)) != 0) return false;
        capacity = want;
        return true;
    }
    unsigned char *end() { return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes)) + used; }
    size_t room() const { return capacity - used; }
    bool append(const char *data, size_t n) {
        if (!reserve(n)) return false;
        std::memcpy(end(), data, n);
        used += n;
        return true;
    }
    // Cuts the object to the bytes written and hands it over. Clearing the member keeps the
    // destructor from releasing what the caller now owns.
    PyObject *finish() {
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(used)) != 0) return nullptr;
        PyObject *out = bytes;
        bytes = nullptr;
        return out;
    }
    ~byte_output() { Py_XDECREF(bytes); }
};

// Most bytes one unit can take (with substitution and shift bytes); multi-byte tables grow the
// output when a longer character comes.
size_t bytes_per_unit(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return 1;
    case TABLE_DBCS: return 2;
    // For a stateful table 3 is the true limit: SO and a pair, against 2 for SI and a single byte.
    // For a multi-byte table it is a first estimate, and encode_units enlarges the output after
    // E2BIG.
    default: return 3;
    }
}

// Writes the closing SI of the active handle (if any) into the output. false with an error set.
bool close_output_shift(converter_handle *h, byte_output *out) {
    // An SI is one byte, so room for one is enough to rule out E2BIG. When the output is not in
    // double-byte mode nothing is written.
    if (!out->reserve(1)) return false;
    unsigned char *o = out->end();
    size_t room = out->room();
    int subs = 0;
    if (h->uconv_from_ucs(h, nullptr, nullptr, &o, &room, &subs) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "dadeze: cannot close the shift state");
        return false;
    }
    // The module has moved o past whatever it wrote, so the distance from the start is the new
    // length, longer by 1 or by 0.
    out->used = static_cast<size_t>(o - reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out->bytes)));
    return true;
}

// Converts units through h into out. Returns 0 when all went, or EILSEQ with *stopped set to
// the index of the unit the table cannot convert; other failures set a Python error and give -1.
int encode_units(coder_state *s, converter_handle *h, const uint16_t *units, size_t count, byte_output *out,
                 size_t *stopped) {
    // p and left move with each call to the module, so after the output has grown the loop resumes
    // at the unit that did not fit. Units already converted are not touched again, and a count of
    // 0 returns 0 without a call.
    const size_t bound = bytes_per_unit(s->type);
    const uint16_t *p = units;
    size_t left = count;
    while (left > 0) {
        if (!out->reserve(left * bound + 1)) return -1;
        unsigned char *o = out->end();
        size_t room = out->room();
        const size_t room_before = room;
        int subs = 0;
        int rc;
        // Other threads may run Python code meanwhile. This holds because the handle is protected
        // by the converter's call_lock, the output is local to this call, and the units lie in an
        // immutable str or in a private buffer. The counters in s are updated after the lock is
        // back.
        if (left >= RELEASE_GIL_AT) {
            Py_BEGIN_ALLOW_THREADS
            rc = h->uconv_from_ucs(h, &p, &left, &o, &room, &subs);
            Py_END_ALLOW_THREADS
        } else {
            rc = h->uconv_from_ucs(h, &p, &left, &o, &room, &subs);
        }
        // Counted before the result is looked at, because the module also keeps what it wrote when
        // it stops early.
        out->used += room_before - room;
        s->substitutions += subs;
        if (rc == 0) return 0;
        if (rc == E2BIG) {
            // The unit that did not fit was counted if it was substituted; it is counted again
            // when it is converted, so take that count back.
            const uint16_t *mp = p;
            // This measures just the unit at p, through copies, so p, left and the mode stay as
            // they are. msubs is 1 if the unit gets substituted and 0 if it converts normally: a
            // total of 5 goes to 4 and back to 5 when the unit is written.
            size_t ml = 1;
            unsigned char *mo = nullptr;
            size_t mroom = 0;
            int msubs = 0;
            h->uconv_from_ucs(h, &mp, &ml, &mo, &mroom, &msubs);
            s->substitutions -= msubs;
            // Allows 4 bytes for each remaining unit, with a floor of 64: one unit left asks for
            // 64, a hundred ask for 400. The floor exceeds the longest subchar= text the module
            // takes for a multi-byte table, which is below 32 bytes.
            if (!out->reserve(std::max<size_t>(left * 4, 64))) return -1;
            continue;
        }
        if (rc == EILSEQ) {
            *stopped = static_cast<size_t>(p - units);
            return EILSEQ;
        }
        PyErr_Format(PyExc_RuntimeError, "dadeze: conversion from Unicode failed: %s", std::strerror(rc));
        return -1;
    }
    return 0;
}

// The units of text[start, start+count) into buf: kinds 1 and 4 converted, beyond U+FFFF as the
// placeholder.
void load_units(int kind, const void *data, size_t start, size_t count, uint16_t placeholder, uint16_t *buf) {
    // One character gives exactly one unit in each of the three kinds, so the index of a unit is
    // also the index of its character. The error positions in encode depend on that. A lone
    // surrogate in the text keeps its own value.
    if (kind == PyUnicode_1BYTE_KIND) {
        widen_bytes(static_cast<const Py_UCS1 *>(data) + start, count, buf);
    } else if (kind == PyUnicode_4BYTE_KIND) {
        const Py_UCS4 *src = static_cast<const Py_UCS4 *>(data) + start;
        for (size_t i = 0; i < count; ++i) buf[i] = src[i] > 0xFFFF ? placeholder : static_cast<uint16_t>(src[i]);
    } else {
        std::memcpy(buf, static_cast<const Py_UCS2 *>(data) + start, count * 2);
    }
}

const char *encode_reason(Py_UCS4 ch) {
    return ch > 0xFFFF ? "character beyond U+FFFF (dadeze converts UCS-2 only)" : "character maps to <undefined>";
}

// Encodes a replacement string from an error handler through the same converter, strictly.
// `scratch` holds the units of kinds 1 and 4 and is kept for the next replacement.
bool encode_replacement(coder_state *s, converter_handle *h, PyObject *rep, byte_output *out, PyObject *exception,
                        std::vector<uint16_t> *scratch) {
    if (PyUnicode_READY(rep) != 0) return false;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(rep));
    const int kind = PyUnicode_KIND(rep);
    const void *data = PyUnicode_DATA(rep);
    const uint16_t *units = static_cast<const uint16_t *>(data);
    if (kind != PyUnicode_2BYTE_KIND) {
        if (kind == PyUnicode_4BYTE_KIND) {
            const Py_UCS4 *wide = static_cast<const Py_UCS4 *>(data);
            if (std::any_of(wide, wide + n, [](Py_UCS4 c) { return c > 0xFFFF; })) {
                PyErr_SetObject(PyExc_UnicodeEncodeError, exception);
                return false;
            }
        }
        scratch->resize(n);
        load_units(kind, data, 0, n, 0, scratch->data());
        units = scratch->data();
    }
    size_t stopped = 0;
    const int rc = encode_units(s, h, units, n, out, &stopped);
    if (rc == EILSEQ) PyErr_SetObject(PyExc_UnicodeEncodeError, exception);
    return rc == 0;
}

// Picks the handle for this call's errors and moves the shift state over to it.
converter_handle *encoder_for(coder_state *s, handler_kind kind) {
    converter_handle *want = nullptr;
    // With "replace" and no sub= from the caller the module substitutes on its own and does not
    // stop at each bad character. The handle is opened at first need, and a table without usable
    // substitution bytes is remembered so that the open is not tried at each call.
    if (kind == handler_kind::replace && !s->caller_sub && !s->enc_subst_unusable) {
        if (s->enc_subst == nullptr) {
            s->enc_subst = open_handle(*s, open_name(*s, "from-ucs"), false);
            if (s->enc_subst == nullptr) {
                // No usable substitution bytes: "replace" goes through Python's handler ("?").
                PyErr_Clear();
                s->enc_subst_unusable = true;
            }
        }
        want = s->enc_subst;
    }
    if (want == nullptr) want = s->enc_plain;
    // After a call with final=False the output may stand in double-byte mode. If the next call
    // uses other error handling, the new handle must start in that same mode, or it would write a
    // second SO. The old handle goes back to single-byte mode; tables of the other types have
    // nothing to move.
    if (s->enc_active != nullptr && s->enc_active != want && s->type == TABLE_SOSI) {
        const int shifted = encode_shift_state(s, s->enc_active);
        set_encode_shift_state(s, s->enc_active, 0);
        set_encode_shift_state(s, want, shifted);
    }
    s->enc_active = want;
    return want;
}

PyObject *encode(coder_state *s, PyObject *text, const char *errors, bool final) {
    if (PyUnicode_READY(text) != 0) return nullptr;
    const handler_kind kind = kind_of(errors);
    s->substitutions = 0;
    converter_handle *h = encoder_for(s, kind);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int text_kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const uint16_t placeholder = text_kind == PyUnicode_4BYTE_KIND ? placeholder_unit(s) : 0;
    byte_output out;
    if (!out.start(static_cast<size_t>(length) * bytes_per_unit(s->type) + 1)) return nullptr;
    // Kinds 1 and 4 are converted through a block of units; after an error the conversion goes
    // on in the same block, so that each unit of the text is read once.
    std::unique_ptr<uint16_t[]> block;
    if (text_kind != PyUnicode_2BYTE_KIND) block.reset(new uint16_t[UNIT_BLOCK]);
    size_t block_start = 0;
    size_t block_count = 0;
    handler_call handler(kind == handler_kind::replace ? "replace" : errors);
    std::vector<uint16_t> scratch;
    bool after_error = false;

    Py_ssize_t pos = 0;
    while (pos < length) {
        const uint16_t *units;
        size_t count;
        const size_t upos = static_cast<size_t>(pos);
        if (text_kind == PyUnicode_2BYTE_KIND) {
            units = static_cast<const Py_UCS2 *>(data) + pos;
            count = static_cast<size_t>(length) - upos;
        } else {
            if (upos < block_start || upos >= block_start + block_count) {
                block_start = upos;
                block_count = std::min(UNIT_BLOCK, static_cast<size_t>(length) - upos);
                load_units(text_kind, data, block_start, block_count, placeholder, block.get());
            }
            units = block.get() + (upos - block_start);
            count = block_start + block_count - upos;
        }
        if (after_error) count = std::min(count, AFTER_ERROR_RUN);
        size_t stopped = 0;
        const int rc = encode_units(s, h, units, count, &out, &stopped);
        if (rc < 0) return nullptr;
        if (rc == 0) {
            pos += static_cast<Py_ssize_t>(count);
            after_error = false;
            continue;
        }
        after_error = true;
        // The character at `at` cannot be converted.
        const Py_ssize_t at = pos + static_cast<Py_ssize_t>(stopped);
        const Py_UCS4 ch = PyUnicode_READ(text_kind, data, at);
        if (kind == handler_kind::ignore) {
            ++s->substitutions;
            pos = at + 1;
            continue;
        }
        if (!handler.point_at(PyExc_UnicodeEncodeError, s->encoding.c_str(), text, at, at + 1, encode_reason(ch)))
            return nullptr;
        if (kind == handler_kind::strict) {
            handler.raise(PyExc_UnicodeEncodeError);
            return nullptr;
        }
        owned_ref result(handler.call());
        PyObject *rep = nullptr;
        Py_ssize_t newpos = 0;
        if (result.ref == nullptr || !parse_handler_result(result.ref, length, true, &rep, &newpos)) return nullptr;
        if (PyBytes_Check(rep)) {
            // Bytes go out as they are, in single-byte mode.
            if (!close_output_shift(h, &out) ||
                !out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep))))
                return nullptr;
        } else if (!encode_replacement(s, h, rep, &out, handler.exception.ref, &scratch)) {
            return nullptr;
        }
        ++s->substitutions;
        pos = newpos;
    }
    if (final && !close_output_shift(h, &out)) return nullptr;
    return out.finish();
}

// ---- decoding ----

template <typename From, typename To> void widen_chars(const From *from, size_t n, To *to) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// n characters of kind `from_kind` into `to`, of the same or a wider kind.
void copy_chars(int from_kind, const void *from, size_t n, int to_kind, void *to) {
    if (from_kind == to_kind) {
        std::memcpy(to, from, n * static_cast<size_t>(from_kind));
    } else if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
        widen_bytes(static_cast<const Py_UCS1 *>(from), n, static_cast<uint16_t *>(to));
    } else if (from_kind == PyUnicode_1BYTE_KIND) {
        widen_chars(static_cast<const Py_UCS1 *>(from), n, static_cast<Py_UCS4 *>(to));
    } else {
        widen_chars(static_cast<const Py_UCS2 *>(from), n, static_cast<Py_UCS4 *>(to));
    }
}

Py_UCS4 largest_of_kind(int kind) {
    return kind == PyUnicode_1BYTE_KIND ? 0xFF : kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
}

// The text being decoded, written straight into a str: one byte per character while every
// character so far is below U+0100, two bytes from the first one above, four from the first
// handler replacement beyond U+FFFF. Replacements are written in place as they come, so the call
// holds nothing but its output.
struct text_output {
    PyObject *text = nullptr;
    int kind = PyUnicode_1BYTE_KIND;
    size_t used = 0;
    size_t capacity = 0;
    bool non_ascii = false;  // a character above U+007F was written

    text_output() = default;
    text_output(const text_output &) = delete;
    text_output &operator=(const text_output &) = delete;

    bool start(size_t size) {
        capacity = std::max<size_t>(size, 1);
        text = PyUnicode_New(static_cast<Py_ssize_t>(capacity), 255);
        return text != nullptr;
    }
    uint16_t *wide() { return reinterpret_cast<uint16_t *>(PyUnicode_2BYTE_DATA(text)); }
    // A new str of `new_capacity` characters of `new_kind` (the same or wider) with what is
    // written so far.
    bool move_to(int new_kind, size_t new_capacity) {
        PyObject *bigger = PyUnicode_New(static_cast<Py_ssize_t>(new_capacity), largest_of_kind(new_kind));
        if (bigger == nullptr) return false;
        copy_chars(kind, PyUnicode_DATA(text), used, new_kind, PyUnicode_DATA(bigger));
        Py_DECREF(text);
        text = bigger;
        kind = new_kind;
        capacity = new_capacity;
        return true;
    }
    bool reserve(size_t more) {
        if (capacity - used >= more) return true;
        return move_to(kind, std::max(capacity + capacity / 2, used + more));
    }
    bool append(const uint16_t *units, size_t n) {
        const uint16_t all = or_of_units(units, n);
        if (all > 0x7F) non_ascii = true;
        if (kind == PyUnicode_1BYTE_KIND && all > 0xFF && !move_to(PyUnicode_2BYTE_KIND, capacity)) return false;
        if (!reserve(n)) return false;
        if (kind == PyUnicode_2BYTE_KIND) {
            std::memcpy(wide() + used, units, n * 2);
        } else if (kind == PyUnicode_1BYTE_KIND) {
            narrow_units(units, n, PyUnicode_1BYTE_DATA(text) + used);
        } else {
            widen_chars(units, n, PyUnicode_4BYTE_DATA(text) + used);
        }
        used += n;
        return true;
    }
    // A str from an error handler. A str's kind is the narrowest that holds its characters, so
    // it tells whether the output must widen.
    bool append_text(PyObject *rep) {
        if (PyUnicode_READY(rep) != 0) return false;
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(rep));
        if (n == 0) return true;
        const int rep_kind = PyUnicode_KIND(rep);
        if (!PyUnicode_IS_ASCII(rep)) non_ascii = true;
        if (rep_kind > kind && !move_to(rep_kind, std::max(capacity, used + n))) return false;
        if (!reserve(n)) return false;
        copy_chars(rep_kind, PyUnicode_DATA(rep), n, kind,
                   static_cast<char *>(PyUnicode_DATA(text)) + used * static_cast<size_t>(kind));
        used += n;
        return true;
    }
    // The finished str, in the form Python requires: ASCII, Latin-1, two-byte or four-byte by
    // its largest character.
    PyObject *finish() {
        if (kind == PyUnicode_1BYTE_KIND && !non_ascii) {
            PyObject *ascii = PyUnicode_New(static_cast<Py_ssize_t>(used), 127);
            if (ascii != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(ascii), PyUnicode_1BYTE_DATA(text), used);
            return ascii;
        }
        if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(used)) != 0) return nullptr;
        PyObject *whole = text;
        text = nullptr;
        return whole;
    }
    ~text_output() { Py_XDECREF(text); }
};

// What the decoder refused at `at`, from the host layer: the span and whether it is a character,
// a redundant shift byte, a byte that starts no character or an incomplete character.
host::refused_input refused_at(coder_state *s, const unsigned char *src, size_t at, size_t length) {
    if (s->dec_probe == nullptr && s->type != TABLE_SBCS) {
        s->dec_probe = open_handle(*s, open_name(*s, "to-ucs"), true);
        if (s->dec_probe == nullptr) PyErr_Clear();  // without it every refusal is one byte
    }
    const int mode = s->type == TABLE_SOSI ? host::to_ucs_shift_mode(s->dec) : 0;
    return host::classify_refused_input(s->dec_probe, s->type, mode, src + at, length - at);
}

const char *decode_reason(const coder_state &s, const unsigned char *src, size_t at, host::refusal kind) {
    switch (kind) {
    case host::refusal::incomplete: return "incomplete multibyte sequence";
    case host::refusal::shift_byte:
        return src[at] == SHIFT_OUT ? "shift-out in double-byte mode" : "shift-in in single-byte mode";
    case host::refusal::no_character: return "invalid start byte";
    case host::refusal::character: break;
    }
    return s.type == TABLE_SBCS ? "character maps to <undefined>" : "illegal multibyte sequence";
}

converter_handle *decoder_handle(coder_state *s) {
    // Opened at the first decoding call, so a converter used for encoding alone does not open it.
    // A failure leaves dec null with the error set, and the next call tries again.
    if (s->dec == nullptr) s->dec = open_handle(*s, open_name(*s, s->caller_sub ? nullptr : "no"), true);
    return s->dec;
}

PyObject *decode(coder_state *s, const unsigned char *data, size_t data_length, const char *errors, bool final) {
    const handler_kind kind = kind_of(errors);
    s->substitutions = 0;
    converter_handle *h = decoder_handle(s);
    if (h == nullptr) return nullptr;
    std::vector<unsigned char> joined;
    const unsigned char *src = data;
    size_t length = data_length;
    if (!s->pending.empty()) {
        joined.swap(s->pending);
        joined.insert(joined.end(), data, data + data_length);
        src = joined.data();
        length = joined.size();
    }
    s->pending.clear();
    owned_ref object;  // the input as bytes, made for the first error
    handler_call handler(errors);

    text_output out;
    if (!out.start(length)) return nullptr;  // a character takes at least one byte
    // One-byte and four-byte text go through a small block (it must be narrowed or widened);
    // two-byte text is written straight into the str.
    std::unique_ptr<uint16_t[]> block(new uint16_t[UNIT_BLOCK]);
    size_t pos = 0;
    bool after_error = false;
    while (pos < length) {
        const bool direct = out.kind == PyUnicode_2BYTE_KIND;
        const size_t piece_end = std::min(length, pos + (after_error ? AFTER_ERROR_RUN : direct ? length : UNIT_BLOCK));
        if (direct && !out.reserve(piece_end - pos)) return nullptr;
        const unsigned char *p = src + pos;
        size_t left = piece_end - pos;
        uint16_t *o = direct ? out.wide() + out.used : block.get();
        size_t room = direct ? out.capacity - out.used : UNIT_BLOCK;
        const size_t room_before = room;
        int subs = 0;
        int rc;
        if (left >= RELEASE_GIL_AT) {
            Py_BEGIN_ALLOW_THREADS
            rc = h->uconv_to_ucs(h, &p, &left, &o, &room, &subs);
            Py_END_ALLOW_THREADS
        } else {
            rc = h->uconv_to_ucs(h, &p, &left, &o, &room, &subs);
        }
        const size_t produced = room_before - room;
        if (direct) {
            out.used += produced;
        } else if (!out.append(block.get(), produced)) {
            return nullptr;
        }
        s->substitutions += subs;
        pos = static_cast<size_t>(p - src);
        if (rc == 0) {
            after_error = false;
            continue;
        }
        if (rc == E2BIG) {
            if (!out.reserve(left + 16)) return nullptr;
            continue;
        }
        if (rc != EILSEQ && rc != EINVAL) {
            PyErr_Format(PyExc_RuntimeError, "dadeze: conversion to Unicode failed: %s", std::strerror(rc));
            return nullptr;
        }
        if (rc == EINVAL && piece_end < length) continue;  // cut by the block only
        after_error = true;
        const host::refused_input refused = rc == EINVAL ? host::refused_input{host::refusal::incomplete, length - pos}
                                                         : refused_at(s, src, pos, length);
        if (refused.kind == host::refusal::incomplete && !final) {
            s->pending.assign(src + pos, src + length);
            pos = length;
            break;
        }
        const size_t end = refused.kind == host::refusal::incomplete ? length : pos + refused.length;
        if (kind == handler_kind::replace || kind == handler_kind::ignore) {
            // A redundant SO or SI stands for no character: replace drops it as ignore does.
            if (kind == handler_kind::replace && refused.kind != host::refusal::shift_byte) {
                const uint16_t replacement = 0xFFFD;
                if (!out.append(&replacement, 1)) return nullptr;
            }
            ++s->substitutions;
            pos = end;
            continue;
        }
        if (object.ref == nullptr) {
            object.reset(
                PyBytes_FromStringAndSize(reinterpret_cast<const char *>(src), static_cast<Py_ssize_t>(length)));
            if (object.ref == nullptr) return nullptr;
        }
        if (!handler.point_at(PyExc_UnicodeDecodeError, s->encoding.c_str(), object.ref, static_cast<Py_ssize_t>(pos),
                              static_cast<Py_ssize_t>(end), decode_reason(*s, src, pos, refused.kind)))
            return nullptr;
        if (kind == handler_kind::strict) {
            handler.raise(PyExc_UnicodeDecodeError);
            return nullptr;
        }
        owned_ref result(handler.call());
        PyObject *rep = nullptr;
        Py_ssize_t newpos = 0;
        if (result.ref == nullptr ||
            !parse_handler_result(result.ref, static_cast<Py_ssize_t>(length), false, &rep, &newpos) ||
            !out.append_text(rep))
            return nullptr;
        ++s->substitutions;
        pos = static_cast<size_t>(newpos);
    }
    if (final) host::set_to_ucs_shift_mode(h, 0);
    return out.finish();
}

// ---- the Python type ----

// Takes the converter for one call; a second thread (or a handler calling back in) gets an error
// instead of sharing the module's converter state.
struct call_lock {
    // The interpreter lock is not enough, because it is released during long conversions and error
    // handlers run Python code in the middle of a call. The attempt does not wait: a handler that
    // calls the same converter is on the thread that holds the lock and would wait for itself.
    converter_object *self;
    bool held;
    explicit call_lock(converter_object *o) : self(o), held(PyThread_acquire_lock(o->lock, NOWAIT_LOCK) != 0) {
        if (!held) PyErr_SetString(PyExc_RuntimeError, "dadeze: this converter is in use by another call");
    }
    ~call_lock() {
        if (held) PyThread_release_lock(self->lock);
    }
};

// One key or value of a modifiers mapping: a str without the characters that would make it
// another item or another key.
bool modifier_part(PyObject *object, bool is_key, std::string *out) {
    if (!c_text(object, is_key ? "a modifier key" : "a modifier value", out)) return false;
    const char *forbidden = is_key ? ",=" : ",";
    if (out->find_first_of(forbidden) != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "the modifier %s '%s' must not contain %s", is_key ? "key" : "value",
                     out->c_str(), is_key ? "',' or '='" : "','");
        return false;
    }
    return true;
}

// "k=v,k=v" from a str or a mapping of str to str.
bool modifiers_text(PyObject *modifiers, std::string *out) {
    out->clear();
    if (modifiers == nullptr || modifiers == Py_None) return true;
    if (PyUnicode_Check(modifiers)) {
        if (!c_text(modifiers, "modifiers", out)) return false;
        if (!out->empty() && (*out)[0] == '@') out->erase(0, 1);
        return true;
    }
    if (!PyMapping_Check(modifiers) || !PyObject_HasAttrString(modifiers, "items")) {
        PyErr_Format(PyExc_TypeError, "modifiers must be a str such as 'sub=yes,map=irv' or a mapping, not %.200s",
                     Py_TYPE(modifiers)->tp_name);
        return false;
    }
    owned_ref items(PyMapping_Items(modifiers));
    if (items.ref == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ref); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ref, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "the modifiers mapping's items() must be (key, value) pairs, not %.200s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        std::string key, value;
        if (!modifier_part(PyTuple_GET_ITEM(item, 0), true, &key) ||
            !modifier_part(PyTuple_GET_ITEM(item, 1), false, &value))
            return false;
        if (!out->empty()) out->push_back(',');
        out->append(key).append("=").append(value);
    }
    return true;
}

bool has_sub_item(const std::string &modifiers) {
    // Looks at the start of each item only, so "sub=" inside another item does not count. In
    // "map=irv,sub=no" the first try at 0 fails, the comma is at 7, and the try at 8 succeeds.
    size_t start = 0;
    while (true) {
        if (modifiers.compare(start, 4, "sub=") == 0) return true;
        size_t comma = modifiers.find(',', start);
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

PyObject *raise_unknown(const std::string &name, const host::name_resolution &r) {
    if (r.match == host::name_match::ambiguous) {
        std::string names;
        for (const host::known_name &k : r.entries) names += (names.empty() ? "" : ", ") + k.name;
        PyErr_Format(PyExc_LookupError, "dadeze: '%s' could mean several tables; give one of these names exactly: %s",
                     name.c_str(), names.c_str());
    } else {
        PyErr_Format(PyExc_LookupError, "dadeze: no table or alias named '%s' along the search path (%s)%s",
                     name.c_str(), host::searched_directories().c_str(), build_tree_hint().c_str());
    }
    return nullptr;
}

int converter_init_body(PyObject *op, PyObject *args, PyObject *kwargs) {
    auto *self = reinterpret_cast<converter_object *>(op);
    static const char *keywords[] = {"name", "modifiers", "encoding", "_resolved", nullptr};
    const char *name = nullptr;
    PyObject *modifiers = nullptr;
    const char *encoding = nullptr;
    int resolved = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O$zp", const_cast<char **>(keywords), &name, &modifiers,
                                     &encoding, &resolved))
        return -1;
    if (self->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "dadeze.Converter is initialised once");
        return -1;
    }
    if (!ensure_module()) return -1;
    auto s = std::make_unique<coder_state>();
    std::string typed = name;
    std::string given_modifiers;
    if (!modifiers_text(modifiers, &given_modifiers)) return -1;
    const size_t at = typed.find('@');
    if (at != std::string::npos) {
        s->modifiers = typed.substr(at + 1);
        typed.resize(at);
    }
    if (!given_modifiers.empty()) {
        if (!s->modifiers.empty()) s->modifiers.push_back(',');
        s->modifiers.append(given_modifiers);
    }
    s->caller_sub = has_sub_item(s->modifiers);
    s->encoding = encoding != nullptr ? encoding : name;

    std::string path;
    if (resolved) {
        s->table = typed;
        path = host::locate_table(typed);
    } else {
        host::name_resolution r = host::resolve_code_set_name(typed);
        if (r.match != host::name_match::exact && r.match != host::name_match::folded) {
            raise_unknown(typed, r);
            return -1;
        }
        s->table = r.name;
        path = r.path;
    }
    if (path.empty()) {
        raise_unknown(typed, {});
        return -1;
    }
    std::string reason;
    std::optional<unsigned> type = table_type_of(path, &reason);
    if (!type) {
        PyErr_Format(PyExc_LookupError, "dadeze: the table %s cannot be used: %s", path.c_str(), reason.c_str());
        return -1;
    }
    s->type = *type;
    s->enc_plain = open_handle(*s, open_name(*s, s->caller_sub ? nullptr : "no"), false);
    if (s->enc_plain == nullptr) return -1;
    s->enc_active = s->enc_plain;
    self->state = s.release();
    return 0;
}

int converter_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return converter_init_body(op, args, kwargs); }, -1);
}

// The lock is made here and not in __init__, so that an object whose __init__ failed or did not
// run can still be destroyed in the normal way. If there is no lock, the Py_DECREF runs
// converter_dealloc, which copes with null in both members.
PyObject *converter_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<converter_object *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->state = nullptr;
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

void converter_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    delete self->state;
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

// A subclass may leave out the call to the base __init__, so each method asks here first. Null
// comes with RuntimeError set.
coder_state *ready(converter_object *self) {
    if (self->state == nullptr) PyErr_SetString(PyExc_RuntimeError, "dadeze.Converter was not initialised");
    return self->state;
}

PyObject *converter_encode_body(PyObject *op, PyObject *args, PyObject *kwargs) {
    auto *self = reinterpret_cast<converter_object *>(op);
    static const char *keywords[] = {"text", "errors", "final", nullptr};
    PyObject *text = nullptr;
    const char *errors = "strict";
    int final = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|zp", const_cast<char **>(keywords), &text, &errors, &final))
        return nullptr;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    PyObject *out = encode(s, text, errors, final != 0);
    // A failed final call leaves nothing behind for the next text.
    if (out == nullptr && final && s->enc_active != nullptr) set_encode_shift_state(s, s->enc_active, 0);
    return out;
}

PyObject *converter_encode(PyObject *op, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return converter_encode_body(op, args, kwargs); }, nullptr);
}

PyObject *converter_decode_body(PyObject *op, PyObject *args, PyObject *kwargs) {
    auto *self = reinterpret_cast<converter_object *>(op);
    static const char *keywords[] = {"data", "errors", "final", nullptr};
    held_buffer data;
    const char *errors = "strict";
    int final = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|zp", const_cast<char **>(keywords), &data.view, &errors, &final))
        return nullptr;
    data.held = true;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    PyObject *out = decode(s, static_cast<const unsigned char *>(data.view.buf), static_cast<size_t>(data.view.len),
                           errors, final != 0);
    if (out == nullptr && final) {
        s->pending.clear();
        if (s->dec != nullptr) host::set_to_ucs_shift_mode(s->dec, 0);
    }
    return out;
}

PyObject *converter_decode(PyObject *op, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return converter_decode_body(op, args, kwargs); }, nullptr);
}

PyObject *converter_reset_body(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    for (converter_handle *h : {s->enc_plain, s->enc_subst}) {
        if (h != nullptr) set_encode_shift_state(s, h, 0);
    }
    if (s->dec != nullptr) host::set_to_ucs_shift_mode(s->dec, 0);
    s->pending.clear();
    Py_RETURN_NONE;
}

PyObject *converter_reset(PyObject *op, PyObject *) {
    return guarded([&] { return converter_reset_body(op); }, nullptr);
}

PyObject *converter_encoder_state_body(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    return PyLong_FromLong(encode_shift_state(s, s->enc_active));
}

PyObject *converter_encoder_state(PyObject *op, PyObject *) {
    return guarded([&] { return converter_encoder_state_body(op); }, nullptr);
}

PyObject *converter_set_encoder_state_body(PyObject *op, PyObject *arg) {
    auto *self = reinterpret_cast<converter_object *>(op);
    int shifted = 0;
    if (!shift_flag(arg, "the encoder state", &shifted)) return nullptr;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    set_encode_shift_state(s, s->enc_active, shifted);
    Py_RETURN_NONE;
}

PyObject *converter_set_encoder_state(PyObject *op, PyObject *arg) {
    return guarded([&] { return converter_set_encoder_state_body(op, arg); }, nullptr);
}

PyObject *converter_decoder_state_body(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    const int shifted = s->type == TABLE_SOSI && s->dec != nullptr ? host::to_ucs_shift_mode(s->dec) : 0;
    // Never a null pointer: Py_BuildValue would make that None.
    return Py_BuildValue("(y#i)", s->pending.empty() ? "" : reinterpret_cast<const char *>(s->pending.data()),
                         static_cast<Py_ssize_t>(s->pending.size()), shifted);
}

PyObject *converter_decoder_state(PyObject *op, PyObject *) {
    return guarded([&] { return converter_decoder_state_body(op); }, nullptr);
}

PyObject *converter_set_decoder_state_body(PyObject *op, PyObject *arg) {
    auto *self = reinterpret_cast<converter_object *>(op);
    // The state decoder_state() gave: (kept bytes, 0 or 1).
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_TypeError, "the decoder state must be a (bytes, int) tuple, not %.200s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    PyObject *kept = PyTuple_GET_ITEM(arg, 0);
    if (!PyObject_CheckBuffer(kept) || PyUnicode_Check(kept)) {
        PyErr_Format(PyExc_TypeError, "the decoder state's kept input must be bytes, not %.200s",
                     Py_TYPE(kept)->tp_name);
        return nullptr;
    }
    int shifted = 0;
    if (!shift_flag(PyTuple_GET_ITEM(arg, 1), "the decoder state's mode", &shifted)) return nullptr;
    held_buffer pending;
    if (PyObject_GetBuffer(kept, &pending.view, PyBUF_SIMPLE) != 0) return nullptr;
    pending.held = true;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held || decoder_handle(s) == nullptr) return nullptr;
    const auto *bytes = static_cast<const unsigned char *>(pending.view.buf);
    s->pending.assign(bytes, bytes + pending.view.len);
    host::set_to_ucs_shift_mode(s->dec, s->type == TABLE_SOSI && shifted);
    Py_RETURN_NONE;
}

PyObject *converter_set_decoder_state(PyObject *op, PyObject *arg) {
    return guarded([&] { return converter_set_decoder_state_body(op, arg); }, nullptr);
}

PyObject *converter_get_table_body(PyObject *op) {
    coder_state *s = ready(reinterpret_cast<converter_object *>(op));
    return s ? PyUnicode_FromString(s->table.c_str()) : nullptr;
}

PyObject *converter_get_table(PyObject *op, void *) {
    return guarded([&] { return converter_get_table_body(op); }, nullptr);
}

PyObject *converter_get_modifiers_body(PyObject *op) {
    coder_state *s = ready(reinterpret_cast<converter_object *>(op));
    return s ? PyUnicode_FromString(s->modifiers.c_str()) : nullptr;
}

PyObject *converter_get_modifiers(PyObject *op, void *) {
    return guarded([&] { return converter_get_modifiers_body(op); }, nullptr);
}

PyObject *converter_get_type_body(PyObject *op) {
    coder_state *s = ready(reinterpret_cast<converter_object *>(op));
    return s ? PyUnicode_FromString(dadeze::build::table_type_key(s->type)) : nullptr;
}

PyObject *converter_get_type(PyObject *op, void *) {
    return guarded([&] { return converter_get_type_body(op); }, nullptr);
}

PyObject *converter_get_substitutions_body(PyObject *op) {
    coder_state *s = ready(reinterpret_cast<converter_object *>(op));
    return s ? PyLong_FromSsize_t(s->substitutions) : nullptr;
}

PyObject *converter_get_substitutions(PyObject *op, void *) {
    return guarded([&] { return converter_get_substitutions_body(op); }, nullptr);
}

PyObject *converter_repr_body(PyObject *op) {
    coder_state *s = reinterpret_cast<converter_object *>(op)->state;
    if (s == nullptr) return PyUnicode_FromString("<dadeze.Converter (not initialised)>");
    return PyUnicode_FromFormat("<dadeze.Converter %s%s%s (%s)>", s->table.c_str(), s->modifiers.empty() ? "" : "@",
                                s->modifiers.c_str(), dadeze::build::table_type_key(s->type));
}

PyObject *converter_repr(PyObject *op) {
    return guarded([&] { return converter_repr_body(op); }, nullptr);
}

// encode and decode take keyword arguments, so their functions have a third parameter and their
// flags must include METH_KEYWORDS. The double cast brings them to the table's function type
// without a compiler warning.
PyMethodDef converter_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(converter_encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode(text, errors='strict', final=True) -> bytes\n\nConverts text to the code set. With final=False the "
     "shift state stays open for the next call; final=True closes it (SI)."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(converter_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(data, errors='strict', final=True) -> str\n\nConverts bytes of the code set to text. With final=False "
     "an incomplete character at the end is kept for the next call."},
    {"reset", converter_reset, METH_NOARGS, "Returns both directions to their initial state; kept input is dropped."},
    {"encoder_state", converter_encoder_state, METH_NOARGS, "1 when the output is in double-byte mode, else 0."},
    {"set_encoder_state", converter_set_encoder_state, METH_O, "Sets the output's mode (0 or 1) without writing."},
    {"decoder_state", converter_decoder_state, METH_NOARGS, "(kept bytes, 1 in double-byte mode else 0)."},
    {"set_decoder_state", converter_set_decoder_state, METH_O, "Restores a state from decoder_state()."},
    {nullptr, nullptr, 0, nullptr}};

// The null setters make all of these attributes read-only.
PyGetSetDef converter_getset[] = {
    {"table", converter_get_table, nullptr, "the exact name of the table opened", nullptr},
    {"modifiers", converter_get_modifiers, nullptr, "the modifiers given, without '@'", nullptr},
    {"type", converter_get_type, nullptr, "'sbcs', 'dbcs', 'mbcs' or 'sosi'", nullptr},
    {"substitutions", converter_get_substitutions, nullptr,
     "characters of the last call that were substituted, replaced or dropped", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot converter_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(converter_new)},
    {Py_tp_init, reinterpret_cast<void *>(converter_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(converter_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(converter_repr)},
    {Py_tp_methods, converter_methods},
    {Py_tp_getset, converter_getset},
    {Py_tp_doc, const_cast<char *>(
                    "Converter(name, modifiers=None, *, encoding=None)\n\nA converter between Python text and one "
                    "dadeze code set, in both directions, each with its own shift state. name is any spelling of a "
                    "table or alias name, optionally with '@modifiers'; modifiers is a str ('sub=yes,map=irv') or a "
                    "mapping of str keys to str values. encoding names the codec in UnicodeError objects.")},
    {0, nullptr}};

// Subclasses are allowed, which is why the methods cannot rely on converter_init having run.
PyType_Spec converter_spec = {"dadeze._dadeze.Converter", sizeof(converter_object), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, converter_slots};

// ---- module functions ----

PyObject *string_list(const std::vector<std::string> &items) {
    // The list starts with null slots, which its destructor accepts, so it can be dropped half
    // filled. PyList_SET_ITEM takes over the reference to each item. The file-system decoding lets
    // names through that are not valid UTF-8.
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *item = PyUnicode_DecodeFSDefault(items[i].c_str());
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject *module_code_sets_body() {
    PyObject *result = PyList_New(0);
    if (result == nullptr) return nullptr;
    std::vector<std::string> seen;
    for (const std::string &element : host::search_elements()) {
        host::listed_directory d = host::list_directory(element, true);
        for (const host::listed_table &t : d.files) {
            // The module reaches the first table of a name along the path.
            if (t.type == 0 || std::find(seen.begin(), seen.end(), t.name) != seen.end()) continue;
            seen.push_back(t.name);
            PyObject *aliases = string_list(t.aliases);
            PyObject *entry =
                aliases ? Py_BuildValue("{s:N,s:s,s:s,s:O,s:N,s:N}", "name", PyUnicode_DecodeFSDefault(t.name.c_str()),
                                        "type", dadeze::build::table_type_key(t.type), "type_name",
                                        dadeze::build::table_type_name(t.type), "swaplfnl",
                                        t.swaps_line_ends ? Py_True : Py_False, "aliases", aliases, "directory",
                                        PyUnicode_DecodeFSDefault(d.directory.c_str()))
                        : nullptr;
            if (entry == nullptr || PyList_Append(result, entry) != 0) {
                Py_XDECREF(entry);
                Py_DECREF(result);
                return nullptr;
            }
            Py_DECREF(entry);
        }
    }
    return result;
}

PyObject *module_code_sets(PyObject *, PyObject *) {
    return guarded([&] { return module_code_sets_body(); }, nullptr);
}

PyObject *module_resolve_body(PyObject *arg) {
    std::string name;
    if (!c_text(arg, "a code-set name", &name)) return nullptr;
    host::open_name_resolution o = host::resolve_open_name(name);
    const host::name_resolution &r = o.resolution;
    const char *match = r.match == host::name_match::exact       ? "exact"
                        : r.match == host::name_match::folded    ? "folded"
                        : r.match == host::name_match::ambiguous ? "ambiguous"
                                                                 : "unknown";
    std::vector<std::string> candidates;
    for (const host::known_name &k : r.entries) candidates.push_back(k.name);
    return Py_BuildValue("{s:s,s:s,s:s,s:N}", "match", match, "name", o.open_name.c_str(), "path", r.path.c_str(),
                         "candidates", string_list(candidates));
}

PyObject *module_resolve(PyObject *, PyObject *arg) {
    return guarded([&] { return module_resolve_body(arg); }, nullptr);
}

PyObject *module_search_path_body() { return string_list(host::search_elements()); }

PyObject *module_search_path(PyObject *, PyObject *) {
    return guarded([&] { return module_search_path_body(); }, nullptr);
}

PyMethodDef module_methods[] = {
    {"code_sets", module_code_sets, METH_NOARGS,
     "The tables along the search path: dicts with name, type, type_name, swaplfnl, aliases and directory."},
    {"resolve", module_resolve, METH_O,
     "Which table a spelling of a name opens: a dict with match, name, path, "
     "candidates."},
    {"search_path", module_search_path, METH_NOARGS, "The search-path elements, in search order."},
    {nullptr, nullptr, 0, nullptr}};

int module_exec_body(PyObject *module) {
    if (!ensure_module()) return -1;
    PyObject *type = PyType_FromSpec(&converter_spec);
    if (type == nullptr || PyModule_AddObject(module, "Converter", type) != 0) {
        Py_XDECREF(type);
        return -1;
    }
    const std::string build_tables = extension_in_build_tree() ? DADEZE_PY_BUILD_TABLES : "";
    if (PyModule_AddStringConstant(module, "default_table_directory", dadeze::default_table_directory()) != 0)
        return -1;
    PyObject *tables = build_tables.empty() ? Py_None : PyUnicode_DecodeFSDefault(build_tables.c_str());
    if (tables == Py_None) Py_INCREF(tables);
    if (tables == nullptr || PyModule_AddObject(module, "build_tree_tables", tables) != 0) {
        Py_XDECREF(tables);
        return -1;
    }
    return 0;
}

int module_exec(PyObject *module) {
    return guarded([&] { return module_exec_body(module); }, -1);
}

// Python runs module_exec after it has created the module object, and a result of -1 makes the
// import fail with the error set there.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_dadeze",
                          "The dadeze converter module, reached through its C ABI.",
                          0,
                          module_methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

// Returns the definition and not a finished module; the import machinery creates the module from
// it and runs the slots.
PyMODINIT_FUNC PyInit__dadeze(void) { return PyModuleDef_Init(&module_def); }
