// The Python type dadeze._dadeze.Converter: its arguments (names, modifiers, states given back),
// one call at a time on each object, and the methods, attributes and slots that reach the
// conversions. Every entry runs through `guarded`.
#include "extension.h"

#include <pythread.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/table_type_names.h"
#include "host/converter_probe.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "tables/table_format.h"

namespace dadeze::python {

// Text for the module (a name or modifiers) from a str: UTF-8, with no NUL, which would cut it short.
bool c_text(PyObject *object, const char *what, std::string *out) {
    // The caller's string is changed only on success; each refusal returns false with a Python
    // error already set, so callers just pass the failure on.
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    // The text returned belongs to the str object, which is why it is copied into out below. A str
    // that UTF-8 cannot encode, such as one with a lone surrogate, gives null here with the error
    // already set.
    const char *text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    // strlen stops at the first NUL while size counts the whole text: "a\0b" gives 1 against 3 and
    // is refused. Without this test the module would be handed "a" alone.
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_Format(PyExc_ValueError, "%s must not contain a NUL character", what);
        return false;
    }
    out->assign(text, static_cast<size_t>(size));
    return true;
}

namespace {

// A buffer taken from a Python object, released with its scope.
struct held_buffer {
    Py_buffer view{};
    // Set by the owner only once view has really been filled, since releasing a view that was not
    // acquired is not allowed.
    bool held = false;
    held_buffer() = default;
    // A copy would release the same view a second time, so copying is ruled out.
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;
    ~held_buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// 0 or 1, the mode of a shift state given back by Python.
bool shift_flag(PyObject *object, const char *what, int *out) {
    // bool is a subclass of int, so True and False pass and become 1 and 0.
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        // An int too large for a long is not reported as an overflow: the error is cleared, value
        // is still -1, and the range test below raises the same ValueError as for any other
        // number. So 2**100 and 2 give the same message.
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

// The Python object itself. state is null from converter_new until converter_init_body has fully
// succeeded, so methods get it through ready(). The lock belongs to one object, so two converters
// do not block each other.
struct converter_object {
    PyObject_HEAD
    coder_state *state;
    PyThread_type_lock lock;
};

// Takes the converter for one call; a second thread (or a handler calling back in) gets an error
// instead of sharing the module's converter state.
struct call_lock {
    converter_object *self;
    bool held;
    // NOWAIT_LOCK matters: the lock is not recursive, so a handler calling back in on the same
    // thread would wait for itself for good. The constructor cannot return a failure, so each user
    // must test held before touching the state.
    explicit call_lock(converter_object *o) : self(o), held(PyThread_acquire_lock(o->lock, NOWAIT_LOCK) != 0) {
        if (!held) PyErr_SetString(PyExc_RuntimeError, "dadeze: this converter is in use by another call");
    }
    ~call_lock() {
        // Releasing without having acquired would open the lock that the other, still running call
        // holds.
        if (held) PyThread_release_lock(self->lock);
    }
};

// One key or value of a modifiers mapping: a str without the characters that would make it
// another item or another key.
bool modifier_part(PyObject *object, bool is_key, std::string *out) {
    if (!c_text(object, is_key ? "a modifier key" : "a modifier value", out)) return false;
    // '=' is refused in a key only, because the key ends at the first one. A ',' would start
    // another item in either place: the value "yes,map=irv" would add a second modifier unnoticed.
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
    // Omitted and None mean the same as an empty text: true is returned and out stays empty.
    if (modifiers == nullptr || modifiers == Py_None) return true;
    if (PyUnicode_Check(modifiers)) {
        if (!c_text(modifiers, "modifiers", out)) return false;
        // Only one leading '@' is dropped, so "@sub=yes" and "sub=yes" are equal here. The items
        // of a str are not checked one by one, unlike those of a mapping.
        if (!out->empty() && (*out)[0] == '@') out->erase(0, 1);
        return true;
    }
    // PyMapping_Check alone is too weak, as it also accepts lists, which support subscripts.
    // Asking for an items attribute as well keeps them out.
    if (!PyMapping_Check(modifiers) || !PyObject_HasAttrString(modifiers, "items")) {
        PyErr_Format(PyExc_TypeError, "modifiers must be a str such as 'sub=yes,map=irv' or a mapping, not %.200s",
                     Py_TYPE(modifiers)->tp_name);
        return false;
    }
    // PyMapping_Items returns a new list. The items and their parts are borrowed from it below, so
    // it has to outlive the loop.
    owned_ref items(PyMapping_Items(modifiers));
    if (items.ref == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ref); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ref, i);
        // items() may be written in Python and return anything, so the shape is tested before the
        // unchecked PyTuple_GET_ITEM calls.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "the modifiers mapping's items() must be (key, value) pairs, not %.200s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        std::string key, value;
        if (!modifier_part(PyTuple_GET_ITEM(item, 0), true, &key) ||
            !modifier_part(PyTuple_GET_ITEM(item, 1), false, &value))
            return false;
        // The comma goes in front of each item but the first, so {"sub": "yes", "map": "irv"}
        // becomes "sub=yes,map=irv" with none left at the end.
        if (!out->empty()) out->push_back(',');
        out->append(key).append("=").append(value);
    }
    return true;
}

// Tells whether an item begins with "sub=", looking only at the start of the text and after each
// comma. "map=irv,sub=yes" matches at position 8, while "xsub=yes" does not match. After a
// trailing comma start equals the size, which compare accepts as an empty rest, so the loop ends
// normally.
bool has_sub_item(const std::string &modifiers) {
    size_t start = 0;
    while (true) {
        if (modifiers.compare(start, 4, "sub=") == 0) return true;
        size_t comma = modifiers.find(',', start);
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

// Sets a LookupError and returns null. An ambiguous name lists the candidates, so that the user
// can pick one; any other outcome names the directories searched. converter_init_body ignores the
// returned null and gives its own -1.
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

// Fills a fresh coder_state in steps: split the name, join the modifiers, find the table, read its
// type, open the plain encoder. The order counts, because open_name and open_handle read table and
// modifiers from the state.
int converter_init_body(PyObject *op, PyObject *args, PyObject *kwargs) {
    auto *self = reinterpret_cast<converter_object *>(op);
    static const char *keywords[] = {"name", "modifiers", "encoding", "_resolved", nullptr};
    const char *name = nullptr;
    PyObject *modifiers = nullptr;
    const char *encoding = nullptr;
    int resolved = 0;
    // Everything after '$' can be given by keyword only. 'z' lets encoding be None, which arrives
    // as a null pointer, and 'p' takes the truth value of _resolved.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O$zp", const_cast<char **>(keywords), &name, &modifiers,
                                     &encoding, &resolved))
        return -1;
    // A second __init__ would replace a state that holds open handles and that another call may be
    // using. After a failed first attempt state is still null, so trying again is allowed.
    if (self->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "dadeze.Converter is initialised once");
        return -1;
    }
    if (!ensure_module()) return -1;
    // The state stays in the unique_ptr until the end, so each early return destroys it, and its
    // destructor closes whatever handles were opened.
    auto s = std::make_unique<coder_state>();
    std::string typed = name;
    std::string given_modifiers;
    if (!modifiers_text(modifiers, &given_modifiers)) return -1;
    // Modifiers inside the name come first and those of the argument follow: "T@map=irv" with
    // {"sub": "yes"} leaves typed as "T" and modifiers as "map=irv,sub=yes".
    const size_t at = typed.find('@');
    if (at != std::string::npos) {
        s->modifiers = typed.substr(at + 1);
        typed.resize(at);
    }
    if (!given_modifiers.empty()) {
        if (!s->modifiers.empty()) s->modifiers.push_back(',');
        s->modifiers.append(given_modifiers);
    }
    // Must follow the joining above, since the sub= item may come from the name or from the
    // argument.
    s->caller_sub = has_sub_item(s->modifiers);
    // Without an encoding the name is used as it was typed, including any '@modifiers' part, not
    // the name of the table found.
    s->encoding = encoding != nullptr ? encoding : name;

    std::string path;
    // With _resolved the name is taken as the exact table name and only its file is located; the
    // search by spelling and alias is skipped.
    if (resolved) {
        s->table = typed;
        path = host::locate_table(typed);
    } else {
        host::name_resolution r = host::resolve_code_set_name(typed);
        // Exact and folded matches both settle on one table. Everything else, ambiguity included,
        // ends in an error rather than a choice.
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
    // This tests whether the optional holds a value, not whether the type number is nonzero. When
    // it is empty, reason supplies the text of the error.
    if (!type) {
        PyErr_Format(PyExc_LookupError, "dadeze: the table %s cannot be used: %s", path.c_str(), reason.c_str());
        return -1;
    }
    s->type = *type;
    // A caller's own sub= item is respected by passing null, which uses the modifiers unchanged.
    // Otherwise substitution is turned off: "T" opens as "T@sub=no" and "T" with "map=irv" as
    // "T@map=irv,sub=no". The decoder is not opened here, so later code has to expect a null dec.
    s->enc_plain = open_handle(*s, open_name(*s, s->caller_sub ? nullptr : "no"), false);
    if (s->enc_plain == nullptr) return -1;
    // enc_active is a second pointer to a handle owned elsewhere in the state; the destructor
    // closes enc_plain and leaves enc_active alone, so the handle is not closed twice.
    s->enc_active = s->enc_plain;
    // Ownership passes to the object as the last step, after which converter_dealloc is what frees
    // the state.
    self->state = s.release();
    return 0;
}

// -1 is the failure value of an init slot, where the methods below use a null pointer.
int converter_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return converter_init_body(op, args, kwargs); }, -1);
}

// Creates the object with its lock but without a state; the arguments are left to converter_init.
PyObject *converter_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<converter_object *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    // Both fields have a defined value before anything can fail, because the Py_DECREF below runs
    // converter_dealloc on the half-built object.
    self->state = nullptr;
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

// Deleting the state also closes its handles, and deleting a null one does nothing, so objects
// that were not initialised pass through here too.
void converter_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    delete self->state;
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    // An instance of a type made from a spec holds a reference to that type. The type is read
    // before tp_free, after which op is gone, and its reference is dropped last.
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

// Returns the state, or null with a RuntimeError set. It is null after a failed __init__ or when a
// subclass does not call the base __init__. The lock is not taken here.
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
    // 'U' accepts str only. errors=None arrives as a null pointer, not as "strict", and encode
    // receives it that way.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|zp", const_cast<char **>(keywords), &text, &errors, &final))
        return nullptr;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    // The lock is held until the function returns, so the cleanup after a failed encode is still
    // covered by it.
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
    // Declared before the lock, so on return the lock is released first and the buffer after it.
    held_buffer data;
    const char *errors = "strict";
    int final = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|zp", const_cast<char **>(keywords), &data.view, &errors, &final))
        return nullptr;
    // 'y*' has filled the view only when parsing succeeded; on failure the parser releases what it
    // took. From here on each return path releases the buffer through held_buffer.
    data.held = true;
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    PyObject *out = decode(s, static_cast<const unsigned char *>(data.view.buf), static_cast<size_t>(data.view.len),
                           errors, final != 0);
    // After a failed final call the kept bytes and the double-byte mode are dropped, so that they
    // do not leak into the next, unrelated input. With final=False nothing is undone here. dec is
    // null if the decoder could not be opened.
    if (out == nullptr && final) {
        s->pending.clear();
        if (s->dec != nullptr) host::set_to_ucs_shift_mode(s->dec, 0);
    }
    return out;
}

PyObject *converter_decode(PyObject *op, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return converter_decode_body(op, args, kwargs); }, nullptr);
}

// Clears the conversion state but keeps the handles open and leaves enc_active and the
// substitution count as they are.
PyObject *converter_reset_body(PyObject *op) {
    auto *self = reinterpret_cast<converter_object *>(op);
    coder_state *s = ready(self);
    if (s == nullptr) return nullptr;
    call_lock lock(self);
    if (!lock.held) return nullptr;
    // Both encoders are reset, not just the active one, so that neither brings back an old mode
    // when used later. enc_subst is not opened by __init__ and may be null.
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
    // Gives 0 at once unless the table is TABLE_SOSI. For such a table the first call may open a
    // further handle to search for a double-byte unit; the result is then kept in the state's
    // dbcs_unit, and later calls reuse it.
    return PyLong_FromLong(encode_shift_state(s, s->enc_active));
}

PyObject *converter_encoder_state(PyObject *op, PyObject *) {
    return guarded([&] { return converter_encoder_state_body(op); }, nullptr);
}

PyObject *converter_set_encoder_state_body(PyObject *op, PyObject *arg) {
    auto *self = reinterpret_cast<converter_object *>(op);
    int shifted = 0;
    // The value is checked before the state is looked up or the lock taken, so a bad argument
    // changes nothing.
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
    // A decoder not opened yet has no mode to read and counts as 0, so a new converter gives (b'',
    // 0).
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
    // Any object with a buffer is accepted, such as bytearray or memoryview, although the message
    // speaks of bytes.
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
    // decoder_handle comes after the lock because dec is used below and __init__ leaves it
    // unopened. Every check has passed before pending is changed, so a refused state leaves the
    // old kept input in place.
    if (!lock.held || decoder_handle(s) == nullptr) return nullptr;
    const auto *bytes = static_cast<const unsigned char *>(pending.view.buf);
    // The bytes are copied, so the state does not depend on the Python object after this call.
    // They replace earlier kept input rather than adding to it: (b'\x81', 0) leaves exactly one
    // byte.
    s->pending.assign(bytes, bytes + pending.view.len);
    // A mode of 1 counts only for a TABLE_SOSI table; for other types 0 is set, which matches what
    // decoder_state reports for them.
    host::set_to_ucs_shift_mode(s->dec, s->type == TABLE_SOSI && shifted);
    Py_RETURN_NONE;
}

PyObject *converter_set_decoder_state(PyObject *op, PyObject *arg) {
    return guarded([&] { return converter_set_decoder_state_body(op, arg); }, nullptr);
}

// The getters check for a state but do not take the lock, so an error handler can read these
// attributes while its converter is in the middle of a call.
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

// Reads state directly instead of through ready(), since repr should give a text, not an error,
// for an object that was not initialised. Table "T" with "sub=yes" and type key "sosi" shows as
// <dadeze.Converter T@sub=yes (sosi)>.
PyObject *converter_repr_body(PyObject *op) {
    coder_state *s = reinterpret_cast<converter_object *>(op)->state;
    if (s == nullptr) return PyUnicode_FromString("<dadeze.Converter (not initialised)>");
    return PyUnicode_FromFormat("<dadeze.Converter %s%s%s (%s)>", s->table.c_str(), s->modifiers.empty() ? "" : "@",
                                s->modifiers.c_str(), dadeze::build::table_type_key(s->type));
}

PyObject *converter_repr(PyObject *op) {
    return guarded([&] { return converter_repr_body(op); }, nullptr);
}

// encode and decode take keywords and so have three parameters, which PyCFunction does not; the
// cast through void (*)(void) avoids a compiler warning. The flags must match the signatures, as
// Python relies on them when calling. The null entry ends the table.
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

// The null in the setter position makes each attribute read-only: assigning to it raises
// AttributeError.
PyGetSetDef converter_getset[] = {
    {"table", converter_get_table, nullptr, "the exact name of the table opened", nullptr},
    {"modifiers", converter_get_modifiers, nullptr, "the modifiers given, without '@'", nullptr},
    {"type", converter_get_type, nullptr, "'sbcs', 'dbcs', 'mbcs' or 'sosi'", nullptr},
    {"substitutions", converter_get_substitutions, nullptr,
     "characters of the last call that were substituted, replaced or dropped", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The entry with slot 0 ends the list and has to stay last.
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

}  // namespace

// Py_TPFLAGS_BASETYPE allows subclasses in Python, which is why allocation goes through the type's
// own tp_alloc and methods check for a missing state. The size must be that of converter_object,
// since the methods cast to it.
PyType_Spec converter_spec = {"dadeze._dadeze.Converter", sizeof(converter_object), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, converter_slots};

}  // namespace dadeze::python
