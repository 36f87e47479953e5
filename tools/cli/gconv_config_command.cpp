// dadeze gconv-config: the gconv-modules configuration that lets glibc's iconv(3) use the tables
// along the search path through libdadeze-gconv.so.
//
// glibc upper-cases every code-set name of the configuration and every name a program asks for,
// while table names keep their case. So each table gets a module file name of its own, a link
// DIR/dadeze-tables/<NAME>.so to the gconv module: glibc hands that name back to the module,
// which opens the table by it. Every table answers to DADEZE-<NAME> and its aliases to
// DADEZE-<ALIAS>; a set that glibc's own iconv does not know (by none of its names) also answers
// to its plain names, so that glibc's converters are never shadowed.
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "table_builder/table_type_names.h"

namespace dadeze::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char *GCONV_CONFIG_USAGE =
    "usage: dadeze gconv-config [--module PATH] DIR\n"
    "\n"
    "Writes DIR/gconv-modules, the configuration with which glibc's iconv(3) and iconv(1)\n"
    "use the tables along the search path (as 'dadeze list' shows them), and one link\n"
    "DIR/dadeze-tables/NAME.so to the gconv module per table. Then\n"
    "\n"
    "    GCONV_PATH=DIR iconv -f DADEZE-NAME -t UTF-8 FILE\n"
    "\n"
    "converts through the table NAME. Every table answers to DADEZE-NAME and each of its\n"
    "aliases to DADEZE-ALIAS; a code set that glibc's own iconv knows by none of its names also\n"
    "answers to the plain names. glibc ignores case in code-set names; where two names differ\n"
    "only in case, table names come before aliases, each in search-path order, and the later\n"
    "name is left out with a message. At run time the module opens tables by name along LOCPATH\n"
    "and its default directory, as every dadeze host does.\n"
    "\n"
    "options:\n"
    "  --module PATH   the gconv module to link to (default: the one installed beside this\n"
    "                  dadeze, or the build tree's)\n"
    "  -h, --help      show this help\n";

constexpr const char *LINK_DIR = "dadeze-tables";
constexpr const char *MODULE_FILE = "libdadeze-gconv.so";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "dadeze gconv-config: %s\nTry 'dadeze gconv-config --help'.\n", message.c_str());
    return 2;
}

std::string upper(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A name glibc's configuration can carry: no spaces or control characters, no "," and no "//".
bool writable_name(const std::string &name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F || c == ',') return false;
    }
    // glibc reads what follows "//" as suffixes (//IGNORE); a single "/" inside a name is its
    // own usage (ISO/TR_11548-1).
    return name.find("//") == std::string::npos && name.back() != '/';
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

// One code set: a table file and every name that opens it.
struct code_set {
    std::string path;
    unsigned type = 0;
    std::string canonical;           // the name the module opens it by
    std::vector<std::string> names;  // canonical first
};

struct config_plan {
    std::vector<code_set> sets;
    std::vector<std::string> notes;  // names left out, and why
};

config_plan plan_config() {
    config_plan plan;
    // Every name along the path in search order: each element's tables, then its aliases.
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const host::known_name &k : host::collect_known_names()) {
        if (seen.insert(k.name).second) names.push_back(k.name);
    }
    // What each name opens, as the module resolves it; names of one file form one set.
    std::map<std::string, size_t> set_of_path;
    std::map<std::string, std::optional<unsigned>> type_of_path;
    std::vector<std::pair<std::string, std::string>> resolved;  // name, path
    for (const std::string &name : names) {
        if (!writable_name(name)) {
            plan.notes.push_back("'" + name + "': a name glibc's configuration cannot hold");
            continue;
        }
        const std::string path = host::locate_table(name);
        if (path.empty()) continue;
        auto known = type_of_path.find(path);
        if (known == type_of_path.end()) {
            std::string reason;
            known = type_of_path.emplace(path, host::table_file_type(path, &reason)).first;
        }
        if (!known->second) continue;  // not a table the module can use
        resolved.emplace_back(name, path);
        if (set_of_path.count(path) == 0) {
            set_of_path[path] = plan.sets.size();
            code_set s;
            s.path = path;
            s.type = *known->second;
            plan.sets.push_back(s);
        }
    }
    // The canonical name: the file's own name when it opens this file, else the first that does.
    for (code_set &s : plan.sets) {
        const std::string own = fs::path(s.path).filename().string();
        for (const auto &[name, path] : resolved) {
            if (path == s.path && name == own) s.canonical = own;
        }
        if (s.canonical.empty()) {
            for (const auto &[name, path] : resolved) {
                if (path == s.path) {
                    s.canonical = name;
                    break;
                }
            }
        }
    }
    // Claim the folded names: canonical names first, then the others, in search order.
    std::map<std::string, std::string> claimed;  // DADEZE-NAME folded -> path
    std::vector<code_set> kept;
    for (code_set &s : plan.sets) {
        const std::string folded = upper(s.canonical);
        auto [it, fresh] = claimed.emplace(folded, s.path);
        if (!fresh) {
            plan.notes.push_back("'" + s.canonical + "' (" + s.path + "): DADEZE-" + folded + " already names " +
                                 it->second);
            continue;
        }
        s.names.push_back(s.canonical);
        kept.push_back(s);
    }
    std::map<std::string, size_t> kept_of_path;
    for (size_t i = 0; i < kept.size(); ++i) kept_of_path[kept[i].path] = i;
    for (const auto &[name, path] : resolved) {
        auto k = kept_of_path.find(path);
        if (k == kept_of_path.end() || name == kept[k->second].canonical) continue;
        const std::string folded = upper(name);
        auto [it, fresh] = claimed.emplace(folded, path);
        if (!fresh) {
            if (it->second != path)
                plan.notes.push_back("'" + name + "' (" + path + "): DADEZE-" + folded + " already names " +
                                     it->second);
            continue;
        }
        kept[k->second].names.push_back(name);
    }
    plan.sets = std::move(kept);
    return plan;
}

bool write_text_file(const std::string &path, const std::string &text, std::string *error) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            *error = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temporary + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Makes DIR/dadeze-tables/<canonical>.so point at the module, removing links no set uses.
bool write_links(const std::string &dir, const std::string &target, const std::vector<code_set> &sets,
                 std::string *error) {
    const fs::path link_dir = fs::path(dir) / LINK_DIR;
    std::error_code ec;
    fs::create_directories(link_dir, ec);
    if (ec) {
        *error = "cannot create " + link_dir.string() + ": " + ec.message();
        return false;
    }
    std::set<std::string> wanted;
    for (const code_set &s : sets) wanted.insert(s.canonical + ".so");
    for (const fs::directory_entry &e : fs::directory_iterator(link_dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink() && wanted.count(name) == 0) fs::remove(e.path(), ec);
    }
    for (const std::string &name : wanted) {
        const fs::path link = link_dir / name;
        std::error_code read_ec;
        if (fs::is_symlink(link) && fs::read_symlink(link, read_ec) == target) continue;
        fs::remove(link, ec);
        fs::create_symlink(target, link, ec);
        if (ec) {
            *error = "cannot link " + link.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace

int gconv_config_command(const arguments &args) {
    std::string dir;
    std::string module;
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
    std::string text =
        "# gconv-modules for the dadeze tables, written by 'dadeze gconv-config'; use it with GCONV_PATH\n"
        "# set to this directory. Every table is DADEZE-<NAME> and each alias DADEZE-<ALIAS>; a set that\n"
        "# glibc's own iconv lacks also answers to its plain names.\n";
    size_t plain_sets = 0;
    size_t name_count = 0;
    for (const code_set &s : plan.sets) {
        bool glibc_has = false;
        for (const std::string &n : s.names) glibc_has = glibc_has || glibc_knows(n);
        const std::string main_name = "DADEZE-" + upper(s.canonical) + "//";
        const std::string file = std::string(LINK_DIR) + "/" + s.canonical;
        text += "\n# " + s.canonical + ": " + build::table_type_name(s.type) +
                (glibc_has ? "" : "; glibc has no such set") + "\n";
        for (size_t i = 1; i < s.names.size(); ++i)
            text += "alias\tDADEZE-" + upper(s.names[i]) + "//\t" + main_name + "\n";
        if (!glibc_has) {
            ++plain_sets;
            for (const std::string &n : s.names) text += "alias\t" + upper(n) + "//\t" + main_name + "\n";
        }
        text += "module\t" + main_name + "\tINTERNAL\t" + file + "\t1\n";
        text += "module\tINTERNAL\t" + main_name + "\t" + file + "\t1\n";
        name_count += s.names.size();
    }

    std::string error;
    if (!write_links(dir, target, plan.sets, &error) ||
        !write_text_file((fs::path(dir) / "gconv-modules").string(), text, &error)) {
        std::fprintf(stderr, "dadeze gconv-config: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &note : plan.notes) std::fprintf(stderr, "dadeze gconv-config: left out %s\n", note.c_str());
    std::printf("%s/gconv-modules: %zu tables under %zu DADEZE- names, %zu of them also under their plain names\n",
                dir.c_str(), plan.sets.size(), name_count, plain_sets);
    return 0;
}

}  // namespace dadeze::cli
