// A converter's state: the names its handles are opened with, the handles themselves, and the
// output's shift state of stateful tables.
#include "extension.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "host/modifier_check.h"
#include "tables/table_format.h"

namespace dadeze::python {

namespace {

// Modifiers without any sub= item, to which a substitution mode of our own is added.
std::string modifiers_without_sub(const std::string &modifiers) {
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

}  // namespace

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

namespace {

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

}  // namespace

int encode_shift_state(coder_state *s, converter_handle *h) {
    if (s->type != TABLE_SOSI) return 0;
    const long unit = find_dbcs_unit(s);
    return host::from_ucs_shift_mode(h, unit < 0 ? -1 : unit);
}

void set_encode_shift_state(coder_state *s, converter_handle *h, int shifted) {
    const long unit = shifted && s->type == TABLE_SOSI ? find_dbcs_unit(s) : -1;
    host::set_from_ucs_shift_mode(h, shifted, unit < 0 ? -1 : unit);
}

}  // namespace dadeze::python
