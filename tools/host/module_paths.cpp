/*
 * Works out where the module library and the bundled tables lie from the path of the running
 * executable or of a shared object. A path inside the build tree selects the build locations, and
 * any other known path selects locations relative to it. Library candidates are then tried in
 * order until one loads. The table directory is checked on disk and can be put into LOCPATH, which
 * has to happen before tables are searched for.
 */
#include "host/module_paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/host_loader.h"
#include "tables/search_rules.h"

namespace dadeze::host {

namespace {

namespace fs = std::filesystem;

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` lies inside `dir` (both absolute).
bool inside(const fs::path &path, const fs::path &dir) {
    // The closing slash makes the prefix test stop at a whole directory name: "/a/build2/" does
    // not start with "/a/build/", while "/a/build" itself counts as inside.
    std::string p = path.lexically_normal().string() + "/";
    std::string d = dir.lexically_normal().string() + "/";
    while (p.find("//") != std::string::npos) p.replace(p.find("//"), 2, "/");
    while (d.find("//") != std::string::npos) d.replace(d.find("//"), 2, "/");
    return p.compare(0, d.size(), d) == 0;
}

bool running_from_build_tree(const std::string &exe_dir) {
    // A host layer compiled outside CMake (the Python package's setuptools build) has no build tree.
    const std::string build_dir = DADEZE_HOST_BUILD_DIR;
    // An empty build directory must be ruled out first: it would become "/" in inside(), and every
    // absolute path would match.
    return !exe_dir.empty() && !build_dir.empty() && inside(fs::path(exe_dir), fs::path(build_dir));
}

}  // namespace

bool object_in_build_tree(const std::string &object_path) {
    return running_from_build_tree(fs::path(object_path).parent_path().string());
}

std::string executable_directory() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, and the callers take
    // the empty result as "location unknown".
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::string object_path_of(const void *address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    char real[PATH_MAX];
    // realpath gives null when the file cannot be resolved, for instance when it was removed after
    // loading; that becomes an empty string.
    return ::realpath(info.dli_fname, real) != nullptr ? std::string(real) : std::string();
}

std::vector<std::string> module_library_candidates() {
    std::vector<std::string> candidates;
    const std::string exe_dir = executable_directory();
    if (running_from_build_tree(exe_dir)) {
        candidates.push_back(DADEZE_HOST_BUILD_LIBRARY);
    } else if (!exe_dir.empty()) {
        const fs::path lib_dir = fs::path(exe_dir) / DADEZE_HOST_INSTALL_LIB_REL;
        // Normalizing works on the text alone: "/opt/x/bin/../lib" becomes "/opt/x/lib" without
        // looking at the disk.
        candidates.push_back((lib_dir / "libdadeze.so.1").lexically_normal().string());
        candidates.push_back((fs::path(exe_dir) / "libdadeze.so.1").string());
    }
    candidates.push_back("libdadeze.so.1");
    return candidates;
}

std::vector<std::string> module_library_candidates_for_object(const std::string &object_path,
                                                              const std::string &lib_rel) {
    std::vector<std::string> candidates;
    const std::string object_dir = fs::path(object_path).parent_path().string();
    // An object path without a directory part leaves object_dir empty, so both branches are
    // skipped and only the bare soname remains.
    if (running_from_build_tree(object_dir)) {
        candidates.push_back(DADEZE_HOST_BUILD_LIBRARY);
    } else if (!object_dir.empty()) {
        candidates.push_back((fs::path(object_dir) / lib_rel / "libdadeze.so.1").lexically_normal().string());
    }
    candidates.push_back("libdadeze.so.1");
    return candidates;
}

bool load_bundled_module(loaded_module *out, std::string *error) {
    return load_first_candidate(module_library_candidates(), out, error);
}

bool load_first_candidate(const std::vector<std::string> &candidates, loaded_module *out, std::string *error) {
    std::string messages;
    for (const std::string &candidate : candidates) {
        // A missing file in a fixed location is no news; only report what dlopen said about
        // files that are there, and the final system-path attempt.
        const bool is_path = candidate.find('/') != std::string::npos;
        // A name without a slash cannot be tested with access, because dlopen looks it up along
        // its own search path.
        if (is_path && ::access(candidate.c_str(), F_OK) != 0) continue;
        std::string attempt;
        // A file that exists but fails to load does not end the search; its message is kept and
        // the next candidate is tried. The messages are dropped once one loads.
        if (load_module(candidate, out, &attempt)) return true;
        messages += (messages.empty() ? "" : "; ") + attempt;
    }
    *error = "cannot load libdadeze.so (" + messages + ")";
    return false;
}

std::string bundled_table_directory() {
    const std::string exe_dir = executable_directory();
    if (exe_dir.empty()) return {};
    std::string dir;
    if (running_from_build_tree(exe_dir)) {
        dir = DADEZE_HOST_BUILD_TABLES;
    } else {
        dir = (fs::path(exe_dir) / DADEZE_HOST_INSTALL_TABLES_REL).lexically_normal().string();
    }
    // The test looks for the zoruconvTab subdirectory, but the result is its parent, since a
    // search-path element is what LOCPATH takes.
    return is_directory(dir + "/zoruconvTab") ? dir : std::string();
}

std::string point_locpath_at_bundled_tables() {
    const char *current = std::getenv("LOCPATH");
    if (current != nullptr && *current != '\0') return {};
    std::string dir = bundled_table_directory();
    if (dir.empty() || dir.find(';') != std::string::npos) return {};
    // An installed module searches its installed tables by default: nothing to set.
    if (fs::path(dir + "/").lexically_normal() == fs::path(default_table_directory()).lexically_normal()) return {};
    // The overwrite flag must be 1, because LOCPATH may exist with an empty value, which setenv
    // would otherwise leave in place. The change affects the whole process and what it starts
    // later.
    if (::setenv("LOCPATH", dir.c_str(), 1) != 0) return {};
    return dir;
}

}  // namespace dadeze::host
