// dadeze --version: the tool's version, the module it loads with the version its descriptor
// reports, and where tables are searched.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "host/host_loader.h"
#include "host/module_paths.h"
#include "host/search_path.h"

namespace dadeze::cli {

// Prints the report to standard output and returns 0 even when the module cannot be loaded, since
// the reason then takes the place of the module line. LOCPATH is settled first, before the module
// is loaded and before the variable is read for the tables line.
int version_command(const arguments &) {
    std::printf("dadeze %s\n", DADEZE_VERSION);
    const std::string bundled = host::point_locpath_at_bundled_tables();
    host::loaded_module module;
    std::string error;
    if (host::load_bundled_module(&module, &error)) {
        Dl_info where{};
        // The address of a function inside the module leads back to the path it was loaded from.
        const bool known =
            ::dladdr(reinterpret_cast<void *>(module.descriptor->init), &where) != 0 && where.dli_fname != nullptr;
        std::printf("module:       %s, descriptor version 0x%08X\n", known ? where.dli_fname : "libdadeze.so",
                    static_cast<unsigned>(module.descriptor->version));
        // Unloading waits until the path and descriptor, which belong to the loaded module, are
        // printed.
        host::unload_module(&module);
    } else {
        std::printf("module:       not loaded: %s\n", error.c_str());
    }
    const char *locpath = std::getenv("LOCPATH");
    if (!bundled.empty())
        std::printf("tables:       %s (bundled; LOCPATH was not set)\n", host::table_directory(bundled).c_str());
    else if (locpath != nullptr && *locpath != '\0') std::printf("tables:       LOCPATH=%s\n", locpath);
    std::printf("default dir:  %s (tables in %s)\n", DADEZE_DEFAULT_TABLE_DIR,
                host::table_directory(DADEZE_DEFAULT_TABLE_DIR).c_str());
    return 0;
}

}  // namespace dadeze::cli
