// The module dadeze._dadeze: its functions (the tables along the search path, how a name
// resolves, the search path) and its initialisation, which loads libdadeze.so and adds the type
// Converter. Every entry runs through `guarded`.
#include "extension.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/table_type_names.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_listing.h"
#include "tables/search_rules.h"

namespace dadeze::python {

namespace {

// Returns a new list in the order of `items` (empty for none), or nullptr with the Python error
// set. Names and paths are decoded with the file system encoding, so bytes that don't fit it still
// become a str that encodes back to the same bytes.
PyObject *string_list(const std::vector<std::string> &items) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *item = PyUnicode_DecodeFSDefault(items[i].c_str());
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // This takes over the reference to `item`, so nothing is released here; slots not yet
        // filled are null, which the release of a partial list above allows.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject *module_code_sets_body() {
    PyObject *result = PyList_New(0);
    if (result == nullptr) return nullptr;
    // Shared by all directories, so a name listed from one element hides the same name in later
    // ones.
    std::vector<std::string> seen;
    for (const std::string &element : host::search_elements()) {
        host::listed_directory d = host::list_directory(element, true);
        for (const host::listed_table &t : d.files) {
            // The module reaches the first table of a name along the path.
            if (t.type == 0 || std::find(seen.begin(), seen.end(), t.name) != seen.end()) continue;
            // Only listed tables are recorded: with a file `x` of type 0 in the first directory
            // and a table `x` in the second, the second is still listed.
            seen.push_back(t.name);
            PyObject *aliases = string_list(t.aliases);
            // "N" hands the new objects over to the dict, while "O" takes its own reference to the
            // shared True or False. A decode that returned null makes the whole call fail with
            // that decode's error.
            PyObject *entry =
                aliases ? Py_BuildValue("{s:N,s:s,s:s,s:O,s:N,s:N}", "name", PyUnicode_DecodeFSDefault(t.name.c_str()),
                                        "type", dadeze::build::table_type_key(t.type), "type_name",
                                        dadeze::build::table_type_name(t.type), "swaplfnl",
                                        t.swaps_line_ends ? Py_True : Py_False, "aliases", aliases, "directory",
                                        PyUnicode_DecodeFSDefault(d.directory.c_str()))
                        : nullptr;
            // Unlike PyList_SET_ITEM, PyList_Append adds its own reference, so `entry` is released
            // on success and on failure alike.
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
    // `r` points into `o`, which must stay alive until the return; the "s" formats copy their
    // text, so the dict keeps nothing of these locals.
    const host::name_resolution &r = o.resolution;
    const char *match = host::name_match_text(r.match);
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

// Returns 0, or -1 with the Python error set. The library comes first, so an import that can't
// load it ends in ImportError before anything is added.
int module_exec_body(PyObject *module) {
    if (!ensure_module()) return -1;
    PyObject *type = PyType_FromSpec(&converter_spec);
    // PyModule_AddObject takes the reference only when it succeeds; on failure `type` is still
    // owned here.
    if (type == nullptr || PyModule_AddObject(module, "Converter", type) != 0) {
        Py_XDECREF(type);
        return -1;
    }
    // Empty outside the build tree, which Python sees as `build_tree_tables` being None.
    const std::string build_tables = extension_in_build_tree() ? DADEZE_PY_BUILD_TABLES : "";
    if (PyModule_AddStringConstant(module, "default_table_directory", dadeze::default_table_directory()) != 0)
        return -1;
    PyObject *tables = build_tables.empty() ? Py_None : PyUnicode_DecodeFSDefault(build_tables.c_str());
    // A decoded string is already a new reference, but Py_None is borrowed; after this, either can
    // be given away below.
    if (tables == Py_None) Py_INCREF(tables);
    if (tables == nullptr || PyModule_AddObject(module, "build_tree_tables", tables) != 0) {
        Py_XDECREF(tables);
        return -1;
    }
    return 0;
}

// An exec slot reports failure as -1, where the methods above return nullptr.
int module_exec(PyObject *module) {
    return guarded([&] { return module_exec_body(module); }, -1);
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)}, {0, nullptr}};

// The size 0 means no per-module state: the loaded library is held in process globals, so a second
// run of module_exec reuses it but creates its own Converter type.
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

}  // namespace dadeze::python

// Returns the definition, not a module: the import system creates the module from it and then runs
// module_exec. The name has to be PyInit_ followed by `_dadeze`, hence the two underscores.
PyMODINIT_FUNC PyInit__dadeze(void) { return PyModuleDef_Init(&dadeze::python::module_def); }
