// dadeze gconv-config: the gconv-modules configuration that lets glibc's iconv(3) use the tables
// along the search path through libdadeze-gconv.so.
//
// glibc upper-cases every code-set name of the configuration and every name a program asks for,
// while table names keep their case. So each table gets a module file name of its own, a link
// DIR/dadeze-tables/<NAME>.table.so to the gconv module (NAME with "%" and "/" escaped as %25 and
// %2F): the name ends in ".so", so glibc adds nothing to it, and the suffix makes the file name
// of one table no other table's, however the tables are named. glibc hands that name back to the
// module, which maps it back to the table name. Every table answers to DADEZE-<NAME> and its
// aliases to DADEZE-<ALIAS>; a set that glibc's own iconv does not know (by none of its names)
// also answers to its plain names, so that glibc's converters are never shadowed.
//
// Names are written as glibc's iconv_open makes them of a request (gconv_charset.c): upper
// case, every character but letters, digits and "_-.:/" dropped, padded with "/" to two. No two
// tables share such a form: the main names come first, then the aliases' DADEZE- names, then the
// plain names, each in search-path order, and a name whose form is taken is left out with a note.
//
// gconv-config writes only what it owns: DIR/gconv-modules through a temporary file it creates
// itself in DIR (O_EXCL|O_NOFOLLOW) and a rename, and only when the file there carries its marker
// line (or --force); DIR/dadeze-tables only when it made that directory itself (the marker file
// inside), never through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "common/table_type_names.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "tables/table_store.h"

namespace dadeze::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char *GCONV_CONFIG_USAGE =
    "usage: dadeze gconv-config [--module PATH] [--force] DIR\n"
    "\n"
    "Writes DIR/gconv-modules, the configuration with which glibc's iconv(3) and iconv(1)\n"
    "use the tables along the search path (as 'dadeze list' shows them), and one link\n"
    "DIR/dadeze-tables/NAME.table.so to the gconv module per table. Then\n"
    "\n"
    "    GCONV_PATH=DIR iconv -f DADEZE-NAME -t UTF-8 FILE\n"
    "\n"
    "converts through the table NAME. Every table answers to DADEZE-NAME and each of its\n"
    "aliases to DADEZE-ALIAS; a code set that glibc's own iconv knows by none of its names also\n"
    "answers to the plain names. glibc ignores case in code-set names; where two names reach\n"
    "the same glibc name, table names come before aliases and aliases before plain names, each\n"
    "in search-path order, and the later name is left out with a message, as is every name\n"
    "glibc's configuration cannot hold. At run time the module opens tables by name along\n"
    "LOCPATH and its default directory, as every dadeze host does; each conversion keeps the\n"
    "table file it found first.\n"
    "\n"
    "DIR/gconv-modules is replaced only when gconv-config wrote it (it carries a marker line),\n"
    "DIR/dadeze-tables only when gconv-config made it (a marker file inside); a symbolic link\n"
    "there is never followed.\n"
    "\n"
    "options:\n"
    "  --module PATH   the gconv module to link to (default: the one installed beside this\n"
    "                  dadeze, or the build tree's)\n"
    "  --force         replace a DIR/gconv-modules that gconv-config did not write\n"
    "  -h, --help      show this help\n";

constexpr const char *CONFIG_FILE = "gconv-modules";
constexpr const char *LINK_DIR = "dadeze-tables";
constexpr const char *LINK_DIR_MARKER = ".dadeze-gconv-config";
constexpr const char *MODULE_FILE = "libdadeze-gconv.so";
constexpr const char *MODULE_FILE_SUFFIX = ".table.so";  // gconv/gconv_module.cpp reads it back
constexpr const char *MARKER_LINE =
    "# dadeze-gconv-config: written by 'dadeze gconv-config', which replaces this file at each run";
// The first line of the files that gconv-config wrote before it wrote the marker line.
constexpr const char *EARLIER_FIRST_LINE =
    "# gconv-modules for the dadeze tables, written by 'dadeze gconv-config'; use it with GCONV_PATH";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "dadeze gconv-config: %s\nTry 'dadeze gconv-config --help'.\n", message.c_str());
    return 2;
}

std::string errno_text(int e) { return std::strerror(e); }

// Why glibc's configuration cannot hold a name, or empty when it can.
std::string unwritable_reason(const std::string &name) {
    if (name.empty()) return "an empty name";
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F) return "a space or control character, where glibc's configuration splits names";
        if (c == '#') return "a '#', which starts a comment in glibc's configuration";
        if (c == ',') return "a ',', which glibc reads as the start of a suffix (//TRANSLIT,IGNORE)";
    }
    // One "/" inside a name is its own usage (ISO/TR_11548-1); glibc reads what follows a second
    // "/", and a "/" at the end, as suffixes.
    const size_t slash = name.find('/');
    if (slash != std::string::npos && (name.find('/', slash + 1) != std::string::npos || name.back() == '/'))
        return "a second or final '/', after which glibc reads suffixes";
    return {};
}

// What glibc's iconv_open makes of a request for `name` (gconv_charset.c, strip()): upper case,
// the characters but letters, digits and "_-.,:/" dropped, "/" added up to two. The name has
// passed unwritable_reason.
std::string glibc_form(const std::string &name) {
    std::string out;
    int slashes = 0;
    for (unsigned char c : name) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' || c == ',' ||
            c == ':') {
            out.push_back(static_cast<char>(c));
        } else if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if (c == '/') {
            ++slashes;
            out.push_back('/');
        }
    }
    while (slashes++ < 2) out.push_back('/');
    return out;
}

// The module file name of a table: the name with "%" and "/" escaped, and the suffix.
std::string module_file_name(const std::string &table) {
    std::string out;
    for (char c : table) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out.push_back(c);
    }
    return out + MODULE_FILE_SUFFIX;
}

// Whether glibc's own iconv knows the name (the caller has removed GCONV_PATH beforehand).
bool glibc_knows(const std::string &name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

std::string default_module_path() {
    std::vector<std::string> candidates;
    const std::string exe_dir = host::executable_directory();
    if (!exe_dir.empty()) candidates.push_back((fs::path(exe_dir) / DADEZE_GCONV_FROM_BIN / MODULE_FILE).string());
    candidates.push_back(DADEZE_BUILD_GCONV_MODULE);
    for (const std::string &c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
    }
    return {};
}

// Where the module's search takes a name, or why it takes it nowhere.
std::string resolve_for_module(const std::string &name, std::string *reason) {
    char path[PATH_LIMIT + 1];
    errno = 0;
    const int status = resolve_table_path(name.c_str(), path);
    if (status == ST_OK) return path;
    if (status == ST_RESOURCE || status == ST_OTHER)
        *reason = "too long: a table path (element, /zoruconvTab/ and name) holds at most " +
                  std::to_string(PATH_LIMIT) + " bytes";
    else *reason = "it names no table file along the search path";
    return {};
}

// One code set: a table file and every name that opens it.
struct code_set {
    std::string path;
    unsigned type = 0;
    std::string canonical;             // the name the module opens it by
    std::string module_file;           // dadeze-tables/<this>
    std::vector<std::string> names;    // every name that opens it, canonical first
    std::string main_form;             // glibc's form of DADEZE-<canonical>
    std::vector<std::string> aliases;  // the other glibc forms that lead to main_form
    size_t dadeze_names = 0;           // DADEZE- names written, main_form among them
    bool glibc_has = false;
};

struct config_plan {
    std::vector<code_set> sets;
    std::vector<std::string> notes;  // names left out, and why
};

config_plan plan_config() {
    config_plan plan;
    auto leave_out = [&](const std::string &name, const std::string &why) {
        plan.notes.push_back("'" + name + "': " + why);
    };
    // Every name along the path in search order: each element's tables, then its aliases.
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const host::known_name &k : host::collect_known_names()) {
        if (seen.insert(k.name).second) names.push_back(k.name);
    }
    // What each name opens, as the module resolves it; names of one file form one set.
    std::map<std::string, size_t> set_of_path;
    std::map<std::string, std::optional<unsigned>> type_of_path;
    std::map<std::string, std::string> refusal_of_path;
    std::vector<std::pair<std::string, std::string>> resolved;  // name, path
    for (const std::string &name : names) {
        if (const std::string why = unwritable_reason(name); !why.empty()) {
            leave_out(name, "a name glibc's configuration cannot hold: " + why);
            continue;
        }
        std::string why;
        const std::string path = resolve_for_module(name, &why);
        if (path.empty()) {
            leave_out(name, why);
            continue;
        }
        auto known = type_of_path.find(path);
        if (known == type_of_path.end()) {
            std::string reason;
            known = type_of_path.emplace(path, host::table_file_type(path, &reason)).first;
            refusal_of_path[path] = reason;
        }
        if (!known->second) {
            leave_out(name, path + " is not a table the module can use: " + refusal_of_path[path]);
            continue;
        }
        resolved.emplace_back(name, path);
        if (set_of_path.count(path) == 0) {
            set_of_path[path] = plan.sets.size();
            code_set s;
            s.path = path;
            s.type = *known->second;
            plan.sets.push_back(s);
        }
    }
    // The canonical name: the file's own name when it opens this file, else the first that does;
    // its module file name must fit in a directory entry.
    auto fits = [](const std::string &name) { return module_file_name(name).size() <= NAME_MAX; };
    // The names of each file in search order, so that each set reads only its own: linear in
    // tables plus aliases.
    std::unordered_map<std::string, std::vector<std::string>> names_of_path;
    for (const auto &[name, path] : resolved) names_of_path[path].push_back(name);
    for (code_set &s : plan.sets) {
        const std::string own = fs::path(s.path).filename().string();
        const std::vector<std::string> &of_set = names_of_path[s.path];
        for (const std::string &name : of_set) {
            if (name == own && fits(name)) s.canonical = own;
        }
        for (const std::string &name : of_set) {
            if (!s.canonical.empty()) break;
            if (fits(name)) s.canonical = name;
        }
        for (const std::string &name : of_set) {
            if (s.canonical.empty())
                leave_out(name, "too long: its module file name would exceed " + std::to_string(NAME_MAX) + " bytes");
        }
        if (s.canonical.empty()) continue;
        s.module_file = module_file_name(s.canonical);
        s.names.push_back(s.canonical);
        for (const std::string &name : of_set)
            if (name != s.canonical) s.names.push_back(name);
        for (const std::string &n : s.names) s.glibc_has = s.glibc_has || glibc_knows(n);
    }
    // Claim glibc's forms: the main names first, then the aliases' DADEZE- names, then the plain
    // names of the sets glibc lacks, each in search order.
    std::map<std::string, std::string> claimed;  // glibc's form -> path
    auto claim = [&](code_set &s, const std::string &name, const std::string &form) {
        auto [it, fresh] = claimed.emplace(form, s.path);
        if (fresh) return true;
        if (it->second != s.path)
            plan.notes.push_back("'" + name + "' (" + s.path + "): " + form.substr(0, form.find_last_not_of('/') + 1) +
                                 " already names " + it->second);
        return false;
    };
    std::vector<code_set> kept;
    for (code_set &s : plan.sets) {
        if (s.canonical.empty()) continue;
        s.main_form = glibc_form("DADEZE-" + s.canonical);
        s.dadeze_names = 1;
        if (claim(s, s.canonical, s.main_form)) kept.push_back(s);
    }
    for (code_set &s : kept) {
        for (size_t i = 1; i < s.names.size(); ++i) {
            const std::string form = glibc_form("DADEZE-" + s.names[i]);
            if (!claim(s, s.names[i], form)) continue;
            s.aliases.push_back(form);
            ++s.dadeze_names;
        }
    }
    for (code_set &s : kept) {
        if (s.glibc_has) continue;
        for (const std::string &n : s.names) {
            const std::string form = glibc_form(n);
            if (claim(s, n, form)) s.aliases.push_back(form);
        }
    }
    plan.sets = std::move(kept);
    return plan;
}

// ---- writing only what gconv-config owns ----

bool read_config_file(int dir_fd, std::string *text, std::string *error) {
    const int fd = ::openat(dir_fd, CONFIG_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text(errno);
        return false;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
    const int saved = errno;
    ::close(fd);
    if (n < 0) *error = errno_text(saved);
    return n == 0;
}

// Whether DIR/gconv-modules may be replaced: absent, or written by gconv-config (its marker line,
// or the first line of the files it wrote before it had one), or --force. *earlier is set for
// the latter kind: DIR/dadeze-tables beside it is then taken as gconv-config's too.
bool may_replace_config(int dir_fd, const std::string &dir, bool force, bool *earlier, std::string *error) {
    *earlier = false;
    const std::string shown = dir + "/" + CONFIG_FILE;
    struct stat st {};
    if (::fstatat(dir_fd, CONFIG_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot examine " + shown + ": " + errno_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (force) return true;  // the rename replaces the link, never what it leads to
        *error = shown + " is a symbolic link, not a file gconv-config wrote; give --force to replace the link";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = shown + " is not a regular file";
        return false;
    }
    std::string text, read_error;
    if (!read_config_file(dir_fd, &text, &read_error)) {
        *error = "cannot read " + shown + ": " + read_error;
        return false;
    }
    bool marked = false;
    size_t start = 0;
    while (start < text.size() && !marked) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        marked = text.compare(start, end - start, MARKER_LINE) == 0;
        start = end + 1;
    }
    if (marked) return true;
    if (text.compare(0, std::strlen(EARLIER_FIRST_LINE), EARLIER_FIRST_LINE) == 0 &&
        text.size() > std::strlen(EARLIER_FIRST_LINE) && text[std::strlen(EARLIER_FIRST_LINE)] == '\n') {
        *earlier = true;
        return true;
    }
    if (force) return true;
    *error = shown + " was not written by gconv-config (it lacks the line \"" + MARKER_LINE +
             "\"); give --force to replace it";
    return false;
}

// Creates a file of its own in the directory: O_EXCL|O_NOFOLLOW, so that nothing there, a link
// above all, is ever written through. Returns the descriptor and its name.
int create_own_file(int dir_fd, const std::string &prefix, std::string *name) {
    std::random_device device;
    std::mt19937_64 rng((static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        *name = prefix + suffix;
        const int fd = ::openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// DIR/gconv-modules through DIR/.gconv-modules.XXXX and a rename.
bool write_config(int dir_fd, const std::string &dir, const std::string &text, std::string *error) {
    std::string temporary;
    const int fd = create_own_file(dir_fd, std::string(".") + CONFIG_FILE + ".", &temporary);
    if (fd < 0) {
        *error = "cannot create a temporary file in " + dir + ": " + errno_text(errno);
        return false;
    }
    const bool written = write_all(fd, text);
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
        *error = "cannot write " + dir + "/" + temporary + ": " + errno_text(written ? errno : write_errno);
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return false;
    }
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, CONFIG_FILE) != 0) {
        *error = "cannot rename " + dir + "/" + temporary + " to " + CONFIG_FILE + ": " + errno_text(errno);
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool has_marker(int link_fd) {
    struct stat st {};
    return ::fstatat(link_fd, LINK_DIR_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool write_marker(int link_fd, std::string *error) {
    const int fd = ::openat(link_fd, LINK_DIR_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno_text(errno);
        return false;
    }
    const bool written = write_all(fd, "This directory was made by 'dadeze gconv-config', which keeps its links.\n");
    return ::close(fd) == 0 && written;
}

// Opens DIR/dadeze-tables, which gconv-config made (the marker inside) or makes now; never through
// a symbolic link. `adopt`: a directory without the marker beside a file of an earlier
// gconv-config is taken as its own.
int open_link_dir(int dir_fd, const std::string &dir, bool adopt, std::string *error) {
    const std::string shown = dir + "/" + LINK_DIR;
    struct stat st {};
    bool made = false;
    if (::fstatat(dir_fd, LINK_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || ::mkdirat(dir_fd, LINK_DIR, 0777) != 0) {
            *error = "cannot create " + shown + ": " + errno_text(errno);
            return -1;
        }
        made = true;
    } else if (S_ISLNK(st.st_mode)) {
        *error = shown + " is a symbolic link; gconv-config never follows it: remove it or choose another DIR";
        return -1;
    } else if (!S_ISDIR(st.st_mode)) {
        *error = shown + " is not a directory";
        return -1;
    }
    const int fd = ::openat(dir_fd, LINK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + shown + ": " + errno_text(errno);
        return -1;
    }
    if (has_marker(fd)) return fd;
    if (!made && !adopt) {
        ::close(fd);
        *error = shown + " was not made by gconv-config (it has no " + LINK_DIR_MARKER +
                 " file): remove it or choose another DIR";
        return -1;
    }
    std::string why;
    if (!write_marker(fd, &why)) {
        ::close(fd);
        *error = "cannot write " + shown + "/" + LINK_DIR_MARKER + ": " + why;
        return -1;
    }
    return fd;
}

// Makes dadeze-tables/<module file> point at the module for every set, and removes the links
// ending in ".so" that no set uses; everything through the directory's descriptor.
bool write_links(int link_fd, const std::string &shown, const std::string &target, const std::vector<code_set> &sets,
                 std::string *error) {
    std::set<std::string> wanted;
    for (const code_set &s : sets) wanted.insert(s.module_file);
    const int list_fd = ::dup(link_fd);
    DIR *d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        *error = "cannot list " + shown + ": " + errno_text(errno);
        return false;
    }
    std::vector<std::string> stale;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (wanted.count(name) != 0 || name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
        struct stat st {};
        if (::fstatat(link_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string &name : stale) ::unlinkat(link_fd, name.c_str(), 0);
    for (const std::string &name : wanted) {
        char current[PATH_MAX];
        const ssize_t n = ::readlinkat(link_fd, name.c_str(), current, sizeof current);
        if (n >= 0 && std::string(current, static_cast<size_t>(n)) == target) continue;
        if (n < 0 && errno != ENOENT && errno != EINVAL) {
            *error = "cannot read " + shown + "/" + name + ": " + errno_text(errno);
            return false;
        }
        if ((::unlinkat(link_fd, name.c_str(), 0) != 0 && errno != ENOENT) ||
            ::symlinkat(target.c_str(), link_fd, name.c_str()) != 0) {
            *error = "cannot link " + shown + "/" + name + ": " + errno_text(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

int gconv_config_command(const arguments &args) {
    std::string dir;
    std::string module;
    bool force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            std::fputs(GCONV_CONFIG_USAGE, stdout);
            return 0;
        }
        if (a == "--module" || a.rfind("--module=", 0) == 0) {
            if (a == "--module") {
                if (i + 1 == args.size()) return usage_error("option '--module' needs a value");
                module = args[++i];
            } else {
                module = a.substr(std::strlen("--module="));
            }
            continue;
        }
        if (a == "--force") {
            force = true;
            continue;
        }
        if (!a.empty() && a[0] == '-') return usage_error("unknown option '" + a + "'");
        if (!dir.empty()) return usage_error("one DIR only");
        dir = a;
    }
    if (dir.empty()) return usage_error("missing DIR");
    if (module.empty()) module = default_module_path();
    std::error_code ec;
    if (module.empty() || !fs::exists(module, ec)) {
        std::fprintf(stderr, "dadeze gconv-config: cannot find the gconv module %s; give it with --module\n",
                     module.empty() ? MODULE_FILE : module.c_str());
        return 1;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "dadeze gconv-config: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        std::fprintf(stderr, "dadeze gconv-config: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct dir_closer {
        int fd;
        ~dir_closer() { ::close(fd); }
    } dir_guard{dir_fd};
    // Refused before anything is written.
    std::string error;
    bool earlier = false;
    if (!may_replace_config(dir_fd, dir, force, &earlier, &error)) {
        std::fprintf(stderr, "dadeze gconv-config: %s\n", error.c_str());
        return 1;
    }

    const fs::path module_real = fs::canonical(module, ec);
    const fs::path dir_real = fs::canonical(dir, ec);
    // Beside the module (the build tree's and the installed configuration) the link is relative,
    // so that the directory can be installed or moved as a whole.
    const std::string target = module_real.parent_path() == dir_real
                                   ? (fs::path("..") / module_real.filename()).string()
                                   : module_real.string();

    host::point_locpath_at_bundled_tables();
    // Which sets glibc's own iconv has: ask it without any other module directory.
    ::unsetenv("GCONV_PATH");
    config_plan plan = plan_config();

    // No paths in the text: the build tree's file is installed as it is.
    std::string text = std::string(MARKER_LINE) +
                       "\n"
                       "# gconv-modules for the dadeze tables; use it with GCONV_PATH set to this directory. Every\n"
                       "# table is DADEZE-<NAME> and each alias DADEZE-<ALIAS>; a set that glibc's own iconv lacks\n"
                       "# also answers to its plain names. Names are as glibc's iconv_open makes them of a request.\n";
    size_t plain_sets = 0;
    size_t name_count = 0;
    for (const code_set &s : plan.sets) {
        const std::string file = std::string(LINK_DIR) + "/" + s.module_file;
        text += "\n# " + s.canonical + ": " + build::table_type_name(s.type) +
                (s.glibc_has ? "" : "; glibc has no such set") + "\n";
        for (const std::string &alias : s.aliases) text += "alias\t" + alias + "\t" + s.main_form + "\n";
        if (!s.glibc_has) ++plain_sets;
        text += "module\t" + s.main_form + "\tINTERNAL\t" + file + "\t1\n";
        text += "module\tINTERNAL\t" + s.main_form + "\t" + file + "\t1\n";
        name_count += s.dadeze_names;
    }

    const int link_fd = open_link_dir(dir_fd, dir, earlier, &error);
    if (link_fd < 0) {
        std::fprintf(stderr, "dadeze gconv-config: %s\n", error.c_str());
        return 1;
    }
    const bool linked = write_links(link_fd, dir + "/" + LINK_DIR, target, plan.sets, &error);
    ::close(link_fd);
    if (!linked || !write_config(dir_fd, dir, text, &error)) {
        std::fprintf(stderr, "dadeze gconv-config: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &note : plan.notes) std::fprintf(stderr, "dadeze gconv-config: left out %s\n", note.c_str());
    std::printf("%s/gconv-modules: %zu tables under %zu DADEZE- names, %zu of them also under their plain names\n",
                dir.c_str(), plan.sets.size(), name_count, plain_sets);
    return 0;
}

}  // namespace dadeze::cli
