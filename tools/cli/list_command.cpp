// dadeze list: the tables along the search path with their types and aliases, the Unicode forms
// the tool handles itself, and which table a spelling of a name opens. Plain text for people,
// --json for scripts and bindings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/name_text.h"
#include "cli/unicode_forms.h"
#include "common/table_type_names.h"
#include "host/line_ends.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_listing.h"

namespace dadeze::cli {

namespace {

// Prints what the tool can convert, in one of three ways. list_command parses the arguments, sets
// up the search path and then prints a bare list of names, a listing by directory, or a report on
// each name given. The listing is collected in full before one of two printers writes it as text
// or JSON. For a given name, explain_name settles the outcome once as a word in
// name_report::match, and both name printers branch on that word, so a new outcome has to be
// handled in each of them. The JSON is written piece by piece with printf, so the commas and
// brackets depend on the order of the calls.
constexpr const char *LIST_USAGE =
    "usage: dadeze list [--json] [NAME...]\n"
    "       dadeze list --names\n"
    "\n"
    "Without NAME, lists the tables found along the search path: each element of LOCPATH\n"
    "(\";\"-separated, an empty element is \".\"), then the default directory " DADEZE_DEFAULT_TABLE_DIR
    ".\n"
    "For each directory's zoruconvTab/ it shows every table with its type and the aliases that\n"
    "the directory's dadeze.lst gives it, files that are not usable tables, and aliases whose\n"
    "table is missing there; then the Unicode forms that dadeze converts itself. When LOCPATH is\n"
    "not set, the tables bundled with dadeze are searched.\n"
    "\n"
    "With NAME, shows which table each name opens and why: the exact name of a table or of an\n"
    "alias, or a spelling that folds to one (case and every character other than a letter or\n"
    "digit ignored, \"CP37\" for \"CP037\"). Exit status 1 when a name opens nothing or could mean\n"
    "several tables.\n"
    "\n"
    "  --json       print the same as JSON\n"
    "  --names      print every name that opens something, one per line: tables, aliases and\n"
    "               the Unicode forms (for shell completion); names holding a control\n"
    "               character are left out\n"
    "  -h, --help   show this help\n";

// ---- JSON ----

std::string json_strings(const std::vector<std::string> &items) {
    // json_string supplies the quotes around each item, so only brackets and separators are added
    // here. An empty list gives "[]", and two items a and b give ["a", "b"].
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

// Keeps the order of unicode_form_names(). Both listings and the --names output take the forms
// from here, so they agree on which ones exist.
std::vector<std::string> unicode_form_list() {
    std::vector<std::string> forms;
    for (const unicode_form_name &f : unicode_form_names()) forms.emplace_back(f.name);
    return forms;
}

// Writes one JSON object. Values that go through json_string or json_strings arrive quoted or
// bracketed, so their %s has no quotes in the format; the type key is printed raw and gets its
// quotes from the format.
void print_listing_json(const std::vector<host::listed_directory> &dirs) {
    std::vector<std::string> elements;
    // search_path repeats the element of each entry in directories, in the same order, so the two
    // arrays match index by index. Directories that do not exist are kept in both.
    for (const host::listed_directory &d : dirs) elements.push_back(d.element);
    std::printf("{\n  \"search_path\": %s,\n  \"directories\": [", json_strings(elements).c_str());
    for (size_t i = 0; i < dirs.size(); ++i) {
        const host::listed_directory &d = dirs[i];
        std::printf(
            "%s\n    {\"element\": %s, \"directory\": %s, \"exists\": %s, \"alias_list\": %s,\n"
            "     \"tables\": [",
            i ? "," : "", json_string(d.element).c_str(), json_string(d.directory).c_str(), d.exists ? "true" : "false",
            d.has_alias_list ? "true" : "false");
        // The comma depends on whether something was printed, not on the index, because files are
        // skipped. If file 0 is no table and file 1 is, a test on the index would put a comma
        // before the first object.
        bool first = true;
        for (const host::listed_table &t : d.files) {
            // Type 0 marks a file that is not a usable table. Such files are left for the second
            // pass, which prints their problem in place of a type.
            if (t.type == 0) continue;
            std::printf(
                "%s\n       {\"name\": %s, \"type\": \"%s\", \"type_name\": %s, \"swaplfnl\": %s, \"aliases\": %s}",
                first ? "" : ",", json_string(t.name).c_str(), build::table_type_key(t.type),
                json_string(build::table_type_name(t.type)).c_str(), t.swaps_line_ends ? "true" : "false",
                json_strings(t.aliases).c_str());
            first = false;
        }
        // The closing bracket goes on its own line only when tables were printed, so an empty
        // array stays "[]".
        std::printf("%s],\n     \"not_tables\": [", first ? "" : "\n     ");
        // Reset for the second pass over the same files; otherwise not_tables would begin with a
        // comma whenever a table had been printed.
        first = true;
        for (const host::listed_table &t : d.files) {
            if (t.type != 0) continue;
            std::printf("%s{\"name\": %s, \"problem\": %s}", first ? "" : ", ", json_string(t.name).c_str(),
                        json_string(t.problem).c_str());
            first = false;
        }
        std::printf("],\n     \"aliases_without_table\": [");
        for (size_t k = 0; k < d.missing.size(); ++k)
            std::printf("%s{\"alias\": %s, \"table\": %s}", k ? ", " : "", json_string(d.missing[k].key).c_str(),
                        json_string(d.missing[k].value).c_str());
        std::printf("]}");
    }
    std::printf("\n  ],\n  \"unicode_forms\": %s\n}\n", json_strings(unicode_form_list()).c_str());
}

void print_listing_text(const std::vector<host::listed_directory> &dirs) {
    const char *locpath = std::getenv("LOCPATH");
    if (locpath != nullptr && *locpath != '\0')
        std::printf("Search path: LOCPATH=%s, then the default directory\n\n", locpath);
    else std::printf("Search path: the default directory (LOCPATH is not set)\n\n");
    for (const host::listed_directory &d : dirs) {
        std::printf("%s\n", shown_name(d.directory).c_str());
        if (!d.exists) {
            std::printf("  (no such directory)\n\n");
            continue;
        }
        // The name column is as wide as the longest shown name, but at least 4. Shown names of 5
        // and 8 bytes give 8. It measures shown_name's result, not the raw name, because that is
        // what gets printed, and it includes files that are not tables since they share the
        // column.
        size_t width = 4;
        for (const host::listed_table &t : d.files) width = std::max(width, shown_name(t.name).size());
        size_t tables = 0;
        for (const host::listed_table &t : d.files) {
            // The * in the printf formats below takes an int, so the size_t has to be converted
            // before it is passed.
            const int w = static_cast<int>(width);
            if (t.type == 0) {
                std::printf("  %-*s  not a table: %s\n", w, shown_name(t.name).c_str(), t.problem.c_str());
                continue;
            }
            ++tables;
            std::string aliases;
            for (const std::string &a : t.aliases) aliases += (aliases.empty() ? "" : ", ") + shown_name(a);
            // ",swaplfnl" applies: the table maps NL and LF as EBCDIC does.
            std::string type = build::table_type_name(t.type);
            // The type name is held in a std::string so that this suffix can be appended before
            // the column is padded.
            if (t.swaps_line_ends) type += ", swaplfnl";
            // Without aliases the type ends the line and needs no padding. With them it is padded
            // to 26 characters so that the alias columns line up; a longer type name just pushes
            // its aliases to the right.
            if (aliases.empty()) std::printf("  %-*s  %s\n", w, shown_name(t.name).c_str(), type.c_str());
            else
                std::printf("  %-*s  %-26s  aliases: %s\n", w, shown_name(t.name).c_str(), type.c_str(),
                            aliases.c_str());
        }
        // Also printed when the directory holds only unusable files, since those never raise the
        // count.
        if (tables == 0) std::printf("  (no tables)\n");
        if (d.has_alias_list) {
            // The total covers the aliases attached to every listed file plus those whose table is
            // missing. Two missing, with files that have 3 and 0 aliases, print "5 aliases"; a
            // total of one prints "1 alias".
            size_t count = d.missing.size();
            for (const host::listed_table &t : d.files) count += t.aliases.size();
            std::printf("  alias list dadeze.lst: %zu alias%s\n", count, count == 1 ? "" : "es");
            for (const host::alias_pair &a : d.missing)
                std::printf("    %s -> %s: no such table here\n", shown_name(a.key).c_str(),
                            shown_name(a.value).c_str());
        }
        std::printf("\n");
    }
    std::string forms;
    for (const std::string &f : unicode_form_list()) forms += (forms.empty() ? "" : ", ") + f;
    std::printf("Unicode forms that dadeze converts itself (not tables): %s\n", forms.c_str());
}

// ---- one name ----

struct name_report {
    // The name exactly as given on the command line, before any folding.
    std::string name;
    std::string match;  // exact, alias, folded, unicode, ambiguous, unknown
    // Filled by the table search only. For a Unicode form it keeps its default value, so the
    // printers deal with "unicode" before they use its path.
    host::name_resolution resolution;
    std::string form;  // unicode: the form's name
};

// Unicode forms are tried first and end the search, so a name that find_unicode_form accepts is
// never looked up among the tables.
name_report explain_name(const std::string &typed) {
    name_report r;
    r.name = typed;
    if (std::optional<unicode_form> form = find_unicode_form(typed)) {
        r.match = "unicode";
        // Turns the form back into its listed name, so the report shows that name whatever
        // spelling was typed. The loop runs to the end, so if several entries shared a form the
        // last one would be kept.
        for (const unicode_form_name &f : unicode_form_names()) {
            if (f.form == *form) r.form = f.name;
        }
        return r;
    }
    r.resolution = host::resolve_code_set_name(typed);
    // An exact name that the search reached through an alias list is reported as such.
    const bool alias = r.resolution.match == host::name_match::exact && !r.resolution.entries.empty() &&
                       r.resolution.entries.front().is_alias;
    // Only an exact match is renamed to "alias". A folded spelling that leads to an alias stays
    // "folded", and the printers get the alias from the first entry instead.
    r.match = alias ? "alias" : host::name_match_text(r.resolution.match);
    return r;
}

// Opens the question of the type again from the file itself, since a name can resolve to a path
// whose file is not a usable table. The result is a phrase that completes the "opens PATH, ..."
// line.
std::string table_kind(const std::string &path) {
    std::string problem;
    std::optional<unsigned> type = host::table_file_type(path, &problem);
    return type ? std::string("a ") + build::table_type_name(*type) + " table" : "not usable: " + problem;
}

void print_name_text(const name_report &r) {
    const host::name_resolution &n = r.resolution;
    if (r.match == "unicode") {
        std::printf("%s: the Unicode form %s, converted by dadeze itself\n", shown_name(r.name).c_str(),
                    r.form.c_str());
        return;
    }
    if (r.match == "unknown") {
        std::printf("%s: no table or alias along the search path has this name in any spelling\n",
                    shown_name(r.name).c_str());
        return;
    }
    if (r.match == "ambiguous") {
        std::printf("%s: could mean several tables; give one of these names exactly:\n", shown_name(r.name).c_str());
        // For an ambiguous name the entries are the candidates. Each is shown with its own
        // directory, since the same table name may occur in more than one.
        for (const host::known_name &k : n.entries)
            std::printf("  %s  (%s %s/%s)\n", shown_name(k.name).c_str(), k.is_alias ? "alias of" : "table",
                        shown_name(host::table_directory(k.element)).c_str(), shown_name(k.table).c_str());
        return;
    }
    // Only "exact", "alias" and "folded" get this far, the outcomes for which a path is printed.
    // The returns above keep the others away from it.
    std::printf("%s: opens %s, %s\n", shown_name(r.name).c_str(), shown_name(n.path).c_str(),
                table_kind(n.path).c_str());
    // The first entry tells where the name was found. An exact match may come without entries, and
    // then no line about its origin follows.
    const host::known_name *via = n.entries.empty() ? nullptr : &n.entries.front();
    if (r.match == "folded")
        std::printf("  spelled differently from the %s '%s'\n", via->is_alias ? "alias" : "table",
                    shown_name(via->name).c_str());
    if (via != nullptr && via->is_alias)
        std::printf("  an alias in %s/dadeze.lst for the table %s\n",
                    shown_name(host::table_directory(via->element)).c_str(), shown_name(via->table).c_str());
    else if (via != nullptr) std::printf("  a table in %s\n", shown_name(host::table_directory(via->element)).c_str());
}

void print_name_json(const name_report &r, bool last) {
    const host::name_resolution &n = r.resolution;
    std::printf("  {\"name\": %s, \"match\": \"%s\"", json_string(r.name).c_str(), r.match.c_str());
    if (r.match == "unicode") std::printf(", \"unicode_form\": %s", json_string(r.form).c_str());
    // The outcomes that open a file add these keys; "unknown" gets only name and match. The type
    // is an empty string when table_file_type finds none.
    if (r.match == "exact" || r.match == "alias" || r.match == "folded") {
        std::string problem;
        std::optional<unsigned> type = host::table_file_type(n.path, &problem);
        std::printf(", \"open_name\": %s, \"path\": %s, \"type\": \"%s\"", json_string(n.name).c_str(),
                    json_string(n.path).c_str(), type ? build::table_type_key(*type) : "");
        // table and directory are left out when there is no entry, so a reader of the JSON cannot
        // count on them even for an exact match.
        if (!n.entries.empty()) {
            const host::known_name &k = n.entries.front();
            std::printf(", \"table\": %s, \"directory\": %s", json_string(k.table).c_str(),
                        json_string(host::table_directory(k.element)).c_str());
        }
    }
    if (r.match == "ambiguous") {
        std::printf(", \"candidates\": [");
        for (size_t i = 0; i < n.entries.size(); ++i)
            std::printf("%s{\"name\": %s, \"table\": %s, \"directory\": %s}", i ? ", " : "",
                        json_string(n.entries[i].name).c_str(), json_string(n.entries[i].table).c_str(),
                        json_string(host::table_directory(n.entries[i].element)).c_str());
        std::printf("]");
    }
    // JSON allows no comma after the last element, so the caller has to say which report is last.
    std::printf("}%s\n", last ? "" : ",");
}

}  // namespace

int list_command(const arguments &args) {
    bool json = false;
    bool names_only = false;
    std::vector<std::string> names;
    bool options_done = false;
    // Arguments are handled from left to right and the first -h or unknown option ends the run:
    // "--bogus -h" gives the error and status 2, "-h --bogus" the help and status 0.
    for (const std::string &a : args) {
        if (!options_done && (a == "-h" || a == "--help")) {
            std::fputs(LIST_USAGE, stdout);
            return 0;
        }
        if (!options_done && a == "--json") {
            json = true;
        } else if (!options_done && a == "--names") {
            names_only = true;
        } else if (!options_done && a == "--") {
            // Everything after "--" is taken as a name, which is the way to ask about one that
            // starts with a dash.
            options_done = true;
        } else if (!options_done && !a.empty() && a[0] == '-') {
            std::fprintf(stderr, "dadeze list: unknown option '%s'\n%s", a.c_str(), LIST_USAGE);
            return 2;
        } else {
            // An empty argument also lands here, because the test for a leading dash first checks
            // that there is a character to look at.
            names.push_back(a);
        }
    }
    // Has to come before the searches below, which work from the search path. Help and option
    // errors have already returned by now.
    host::point_locpath_at_bundled_tables();
    if (names_only) {
        std::vector<std::string> all = unicode_form_list();
        for (const std::string &element : host::search_elements()) {
            host::listed_directory d = host::list_directory(element);
            for (const host::listed_table &t : d.files) {
                // Skipping an unusable file also skips its aliases, as those would open nothing
                // usable.
                if (t.type == 0) continue;
                all.push_back(t.name);
                all.insert(all.end(), t.aliases.begin(), t.aliases.end());
            }
        }
        std::sort(all.begin(), all.end(), host::natural_less);
        // std::unique removes only neighbouring duplicates, hence the sort before it. A table name
        // found in two directories along the path is printed once.
        all.erase(std::unique(all.begin(), all.end()), all.end());
        // One name a line: a name holding a control character (a line feed above all) cannot be
        // told apart there, so it is left out; `dadeze list` shows it.
        for (const std::string &n : all) {
            // The cast matters where char is signed: a byte such as 0xC3 would be negative,
            // compare below 0x20, and drop names with non-ASCII letters.
            if (std::none_of(n.begin(), n.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
                std::printf("%s\n", n.c_str());
        }
        return 0;
    }
    if (names.empty()) {
        std::vector<host::listed_directory> dirs;
        for (const std::string &element : host::search_elements()) dirs.push_back(host::list_directory(element, true));
        if (json) print_listing_json(dirs);
        else print_listing_text(dirs);
        return 0;
    }
    int status = 0;
    if (json) std::printf("[\n");
    for (size_t i = 0; i < names.size(); ++i) {
        name_report r = explain_name(names[i]);
        // One failing name sets the status for the whole run, and later successes do not clear it.
        // The remaining names are still reported.
        if (r.match == "unknown" || r.match == "ambiguous") status = 1;
        if (json) print_name_json(r, i + 1 == names.size());
        else print_name_text(r);
    }
    if (json) std::printf("]\n");
    return status;
}

}  // namespace dadeze::cli
