// The `dadeze` tool: table compiler, table inspection and the command-line converter.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace {

struct command {
    const char *name;
    int (*run)(const dadeze::cli::arguments &);
    const char *summary;
};

// The order here is the order of the usage list and of the help pages. A row added here is at once
// reachable by name, listed by print_usage and shown by `dadeze --help`; the iconv forms and
// --version are handled apart in main.
constexpr command commands[] = {
    {"convert", dadeze::cli::convert_command, "convert text between code sets"},
    {"list", dadeze::cli::list_command, "list the tables found along the search path"},
    {"compile", dadeze::cli::compile_command, "compile a .ucm file, a charmap or an iconv code set into a table"},
    {"dump", dadeze::cli::dump_command, "write a table back as .ucm text"},
    {"info", dadeze::cli::info_command, "describe a table and check it"},
    {"gconv-config", dadeze::cli::gconv_config_command,
     "write the gconv-modules file that lets glibc's iconv use the tables"},
};

void print_usage(FILE *out) {
    std::fprintf(out,
                 "usage: dadeze COMMAND [ARGS...]\n"
                 "       dadeze -f FROM -t TO [OPTIONS] [FILE...]   (as dadeze convert, iconv's form)\n"
                 "       dadeze -l                                  (as dadeze list)\n\ncommands:\n");
    // Names are padded to 12 columns, which "gconv-config" fills exactly; a longer name would push
    // its summary out of line.
    for (const command &c : commands) std::fprintf(out, "  %-12s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\n'dadeze COMMAND --help' explains one command; 'dadeze --help' shows them all;\n"
                 "'dadeze --version' shows the versions and where tables are searched.\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    // Help and version are tested before the fallback for a leading "-", which would otherwise
    // pass them to convert as options.
    if (name == "--help" || name == "-h" || name == "help") {
        // The overview, then every command's own help, so one page documents every option.
        print_usage(stdout);
        for (const command &c : commands) {
            std::printf("\n");
            // Empties the stdio buffer before the command runs, so the pages keep their order.
            std::fflush(stdout);
            c.run({"--help"});
        }
        return 0;
    }
    if (name == "--version" || name == "-V") return dadeze::cli::version_command({});
    for (const command &c : commands) {
        // Drops the program and command names; `dadeze list` alone passes an empty argument list.
        if (name == c.name) return c.run(dadeze::cli::arguments(argv + 2, argv + argc));
    }
    // iconv's command form: `dadeze -l` lists, `dadeze -f FROM -t TO [FILE...]` converts.
    if (name == "-l" || name == "--list")
        return dadeze::cli::list_command(dadeze::cli::arguments(argv + 2, argv + argc));
    // Starts at argv + 1, since the option itself belongs to convert: `dadeze -f A -t B` passes
    // all four words on. A lone "-" is too short to match and ends as an unknown command.
    if (name.size() > 1 && name[0] == '-')
        return dadeze::cli::convert_command(dadeze::cli::arguments(argv + 1, argv + argc));
    std::fprintf(stderr, "dadeze: unknown command '%s'\n", name.c_str());
    print_usage(stderr);
    return 2;
}
