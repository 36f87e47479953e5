/*
 * Makes a table given by file path reachable through the name-based search. The path is resolved,
 * the directory to search is either the one the file already sits under or a temporary one filled
 * with symbolic links, and that directory is prepended to LOCPATH in this process's environment.
 * Temporary directories are noted in one static list, which the removal function walks and
 * empties; it has to run before the process ends, or they stay on disk.
 */
#include "host/table_file_element.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dadeze::host {

namespace {

// The element directories made by this process and the table link in each, removed at the end.
struct made_element {
    std::string element, table;
};
std::vector<made_element> &made_elements() {
    static std::vector<made_element> made;
    return made;
}

// Room left for the element in a table path: the module forms element + "/zoruconvTab/" + name
// within 260 characters.
constexpr size_t TABLE_PATH_LIMIT = 260;

std::string parent_of(const std::string &path) {
    // Needs a path holding a slash, which the resolved absolute paths passed here have: "/a/b"
    // gives "/a", and "/b" gives "/" rather than an empty string.
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_part(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool make_private_element(const std::string &file, std::string *element, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp, so the element put on LOCPATH stays
    // absolute.
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/dadeze-table-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        *error = "cannot make a temporary directory for it: " + std::string(std::strerror(errno));
        return false;
    }
    *element = buffer.data();
    // Recorded before anything is created inside, so a failure in the next steps still leaves the
    // directory to be removed.
    made_elements().push_back({*element, last_part(file)});
    const std::string dir = *element + "/zoruconvTab";
    const std::string beside = parent_of(file) + "/dadeze.lst";
    struct stat st {};
    if (::mkdir(dir.c_str(), 0700) != 0 || ::symlink(file.c_str(), (dir + "/" + last_part(file)).c_str()) != 0 ||
        (::stat(beside.c_str(), &st) == 0 && ::symlink(beside.c_str(), (dir + "/dadeze.lst").c_str()) != 0)) {
        *error = "cannot link it into a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool names_table_file(const std::string &given) {
    struct stat st {};
    return given.find('/') != std::string::npos && ::stat(given.c_str(), &st) == 0;
}

bool expose_table_file(const std::string &path, std::string *name, std::string *error) {
    // Symbolic links are resolved first, so the name returned is that of the final file: a link
    // MY-SET to /x/OTHER is opened as OTHER.
    char resolved[PATH_MAX];
    struct stat st {};
    if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    const std::string file = resolved;
    *name = last_part(file);
    const std::string dir = parent_of(file);
    std::string element;
    // Through its own directory where the file sits in a table directory and the element can
    // stand in LOCPATH (no ";") and in a table path.
    if (last_part(dir) == "zoruconvTab" && dir != "/zoruconvTab") element = parent_of(dir);
    // The 1 added is room for the terminating zero: a path of 259 characters still fits, one of
    // 260 takes the private directory.
    if (element.empty() || element.find(';') != std::string::npos || file.size() + 1 > TABLE_PATH_LIMIT) {
        element.clear();
        if (!make_private_element(file, &element, error)) return false;
    }
    const char *old = std::getenv("LOCPATH");
    const std::string locpath = old != nullptr && old[0] != '\0' ? element + ";" + old : element;
    ::setenv("LOCPATH", locpath.c_str(), 1);
    return true;
}

void remove_table_file_elements() {
    for (const made_element &made : made_elements()) {
        const std::string dir = made.element + "/zoruconvTab";
        ::unlink((dir + "/dadeze.lst").c_str());
        ::unlink((dir + "/" + made.table).c_str());
        ::rmdir(dir.c_str());
        ::rmdir(made.element.c_str());
    }
    made_elements().clear();
}

}  // namespace dadeze::host
