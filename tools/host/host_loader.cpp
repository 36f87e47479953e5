#include "host/host_loader.h"

#include <dlfcn.h>

namespace dadeze::host {

bool load_module(const std::string &library_path, loaded_module *out, std::string *error) {
    // The module keeps its loaded tables until the process ends; RTLD_NODELETE keeps it mapped
    // after unload_module, so its table cache stays reachable and a later load finds it again.
    void *library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        *error = dlerror();
        return false;
    }
    auto instantiate_entry = reinterpret_cast<module_descriptor *(*)()>(dlsym(library, "instantiate"));
    if (instantiate_entry == nullptr) {
        *error = library_path + ": no entry 'instantiate'";
        dlclose(library);
        return false;
    }
    out->library = library;
    out->descriptor = instantiate_entry();
    return true;
}

void unload_module(loaded_module *module) {
    if (module->library != nullptr) dlclose(module->library);
    module->library = nullptr;
    module->descriptor = nullptr;
}

converter_handle *open_converter(const loaded_module &module, const char *name, const char *from_name,
                                 int *error_number) {
    converter_handle *handle = module.descriptor->init(module.descriptor, name, from_name);
    if (handle == reinterpret_cast<converter_handle *>(~uintptr_t{0})) {
        *error_number = module.descriptor->error;
        return nullptr;
    }
    return handle;
}

int close_converter(const loaded_module &module, converter_handle *handle) { return module.descriptor->close(handle); }

}  // namespace dadeze::host
