// The host loader: loads libdadeze.so with dlopen and drives it through its exported ABI exactly
// as a host conversion framework does. Shared by the command-line tool, the tests and the
// benchmarks.
#pragma once

#include <string>

#include "dadeze/dadeze.h"

namespace dadeze::host {

struct loaded_module {
    void *library = nullptr;
    module_descriptor *descriptor = nullptr;
};

// dlopens the library, resolves instantiate and calls it. false with a message on failure.
bool load_module(const std::string &library_path, loaded_module *out, std::string *error);
void unload_module(loaded_module *module);

// Opens a converter through the descriptor's init entry. On failure returns nullptr and stores the
// descriptor's error number in *error_number.
converter_handle *open_converter(const loaded_module &module, const char *name, const char *from_name,
                                 int *error_number);
// Closes through the descriptor's close entry: 0 or -1.
int close_converter(const loaded_module &module, converter_handle *handle);

}  // namespace dadeze::host
