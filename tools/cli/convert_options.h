// dadeze convert's options: what FROM and TO name, the flags, and the parsing of the command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/records.h"
#include "cli/unicode_forms.h"

namespace dadeze::cli {

// Large reads and writes keep the system calls out of the time; the decoded batches stay small
// enough for the UCS-2 units to be read back from the cache by the output side.
constexpr size_t DEFAULT_BUFFER = size_t{1} << 20;
// The input and output buffers are this size each: a larger one would only cost memory.
constexpr size_t MAX_BUFFER = size_t{1} << 24;

struct code_set_choice {
    std::string text;  // as given
    std::optional<unicode_form> form;
    std::string name;       // code set: the table name
    std::string modifiers;  // code set: the text after "@", empty without one
    bool has_at = false;
    bool has_sub = false;  // a sub= item is among the modifiers
    bool has_subchar = false;
    bool ignore = false;          // an iconv "//IGNORE" suffix
    bool translit = false;        // an iconv "//TRANSLIT" suffix
    bool swap_line_ends = false;  // a ",swaplfnl" suffix (host/line_ends.h)
};

struct convert_options {
    code_set_choice from, to;
    std::string output;
    std::vector<std::string> files;
    bool substitute = false;
    bool discard = false;  // -c
    bool quiet = false;
    bool strip_bom = false;
    std::optional<std::string> replacement;  // --replacement TEXT, as given
    int progress = -1;                       // -1 automatic, 0 off, 1 on
    size_t buffer_size = DEFAULT_BUFFER;
    std::optional<record_format> records_in;   // --records
    std::optional<record_format> records_out;  // --to-records
    bool trim = false;                         // --trim
    bool cut_long = false;                     // --cut-long
    unsigned jobs = 0;                         // --jobs N; 0: the cores available
    bool jobs_given = false;
};

// --jobs takes at most this many workers.
constexpr unsigned MAX_JOBS = 1024;

// 0 to go on, else the exit status (help printed: -1; usage error: 2).
int parse_options(const arguments &args, convert_options *o);
// The name handed to the module's init entry: the user's modifiers plus the substitution mode
// the tool asks for, unless the user chose one, and `extra` items (subchar= of --replacement).
std::string open_name(const code_set_choice &choice, const char *sub_mode, const std::string &extra = {});
// The input's open name with substitution to UCS whatever the user's sub= item says, for the probe.
std::string substituting_name(const code_set_choice &choice);
// The side as messages name it: the table, or the Unicode form as typed.
std::string side_name(const code_set_choice &s);

}  // namespace dadeze::cli
