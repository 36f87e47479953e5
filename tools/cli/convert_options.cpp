// dadeze convert: the help text, FROM and TO with their modifiers and iconv suffixes, and the
// options.
#include "cli/convert_options.h"

#include "host/line_ends.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dadeze::cli {

namespace {

// Turns the command line into a filled convert_options and builds the names under which the
// code-set tables are opened. parse_options first walks the arguments, then gives the FROM and TO
// texts to parse_code_set_choice, and checks combinations of options last, because a suffix on a
// name can set the same flags as an option. open_name, substituting_name and side_name work from
// the code_set_choice fields filled there. The limits in the help text are typed by hand: 1048576
// and 16777216 have to stay equal to DEFAULT_BUFFER and MAX_BUFFER, and 4 MiB to MIN_CUT_FILE.
constexpr const char *CONVERT_USAGE =
    "usage: dadeze convert -f FROM -t TO [OPTIONS] [FILE...]\n"
    "\n"
    "Converts each FILE (standard input when there is none, or for \"-\") from FROM to TO and\n"
    "writes the result to standard output or OUTPUT. Each file is converted on its own, like\n"
    "iconv does: a character or shift sequence may not run across files, and stateful output is\n"
    "closed at the end of each file.\n"
    "\n"
    "FROM and TO are code-set names, each optionally followed by \"@\" and comma-separated\n"
    "modifiers (map=irv|none, sub=no|to-ucs|from-ucs|yes, subchar=TEXT or \\xHH..., path=yes|no,\n"
    "tilde=yes|no, all=yes|no), or one of the Unicode forms that dadeze handles itself: UTF-8,\n"
    "UTF-16 (a byte-order mark is read and written), UTF-16LE, UTF-16BE, UCS-2, UCS-2LE,\n"
    "UCS-2BE. UTF-16 and UCS-2 without LE/BE use the machine's byte order. The text passes\n"
    "through UCS-2: from a code set to another it takes two converters, and characters beyond\n"
    "U+FFFF in Unicode input cannot be converted. The endian modifier does not apply here: pick\n"
    "the byte order with the Unicode form.\n"
    "\n"
    "A \",swaplfnl\" suffix on an EBCDIC code set (CP1047,swaplfnl, as ICU spells it) exchanges NL\n"
    "and LF: the NL byte 0x15 that ends z/OS UNIX lines reads as U+000A, and U+000A is written as\n"
    "0x15. It applies to tables that map 0x15 to U+0085 and 0x25 to U+000A ('dadeze list' marks\n"
    "them).\n"
    "\n"
    "Tables are searched along LOCPATH, then in the default directory " DADEZE_DEFAULT_TABLE_DIR
    ". When LOCPATH\n"
    "is not set, dadeze sets it to the tables bundled with its installation (or its build tree).\n"
    "\n"
    "options:\n"
    "  -f, --from FROM        the input's code set or Unicode form (required)\n"
    "  -t, --to TO            the output's code set or Unicode form (required)\n"
    "  -o, --output OUTPUT    write to OUTPUT instead of standard output; OUTPUT may not be one\n"
    "                         of the input files\n"
    "  -s, --substitute       substitute what cannot be converted instead of stopping. Input\n"
    "                         that cannot be read (invalid or unmappable bytes, a byte that starts\n"
    "                         no character, malformed Unicode, a character beyond U+FFFF) becomes\n"
    "                         U+FFFD into a Unicode form and the output table's substitution\n"
    "                         bytes into a code set; a redundant SO or SI is dropped; characters\n"
    "                         the output cannot take are substituted by its table (sub=from-ucs).\n"
    "                         A damaged character ends before a byte that cannot continue it, so\n"
    "                         the line feed or SI after it is kept. Each counts one substitution,\n"
    "                         reported on standard error. Only a character cut off at the very\n"
    "                         end of the input still stops. A sub= modifier given with a code set\n"
    "                         takes precedence.\n"
    "      --replacement TEXT substitute TEXT (for example '?') instead of the table's own\n"
    "                         substitution bytes; implies -s. TEXT is converted through TO and must\n"
    "                         fit the table's substitution bytes (one byte for a single-byte table,\n"
    "                         one character for a double-byte or stateful one). Input that cannot\n"
    "                         be read becomes TEXT as well, as -s says\n"
    "  -c                     drop what cannot be converted, input and output alike, instead of\n"
    "                         stopping (the same spans that -s substitutes); the number dropped\n"
    "                         is reported on standard error, and the exit status stays 0 (as\n"
    "                         iconv -c and uconv -c). A \"//IGNORE\" suffix on FROM or TO is -c;\n"
    "                         \"//TRANSLIT\" substitutes as -s (no transliteration is done)\n"
    "      --quiet            with -c, -s or --replacement: no count on standard error\n"
    "      --strip-bom        drop a byte-order mark (U+FEFF) at the start of each Unicode input\n"
    "                         file (UTF-16 always reads its mark; off by default, as in iconv)\n"
    "      --records FORMAT   read the input as mainframe records and write one line per record\n"
    "                         (line end U+000A): fixed:LRECL (RECFM=F/FB, also f: and fb:), rdw\n"
    "                         (RECFM=V: a 4-byte record descriptor word before each record, its\n"
    "                         length big-endian, itself included) or bdw (RECFM=VB: blocks of rdw\n"
    "                         records behind a block descriptor word). Every record is converted\n"
    "                         on its own: a stateful record starts in single-byte mode, and one\n"
    "                         left in double-byte mode is closed (reported as a repair)\n"
    "      --trim             with --records: drop the spaces (U+0020, U+3000) at a record's end\n"
    "      --to-records FORMAT  write one record per line of the input (fixed:LRECL or rdw), each\n"
    "                         closed in single-byte mode; fixed records are padded with the\n"
    "                         output table's space, and a line that does not fit is an error\n"
    "      --cut-long         with --to-records: cut a line that does not fit (between characters)\n"
    "      --progress         show a progress bar on standard error\n"
    "      --no-progress      never show it (by default it appears for a long conversion when\n"
    "                         standard error is a terminal)\n"
    "      --buffer-size N    bytes read per chunk (default 1048576, from 1 to 16777216); the\n"
    "                         conversion buffers hold at least 64 units or bytes\n"
    "      --jobs N           convert a regular file of 4 MiB or more in pieces, N at a time on\n"
    "                         N threads, and write them in order (default: the cores available;\n"
    "                         1 converts every file in one piece). The output, the counts and the\n"
    "                         first error are those of --jobs 1. A file is cut only where its\n"
    "                         conversion is in its initial state: at any byte of a single-byte\n"
    "                         table, between UTF-8 characters, between UTF-16LE/BE or UCS-2 units\n"
    "                         outside a surrogate pair, after a line feed of a double-byte or\n"
    "                         multi-byte table that no character continues, between records with\n"
    "                         --records; with --to-records only after a line feed. Stateful\n"
    "                         output, UTF-16 output with its byte-order mark, a stateful input\n"
    "                         without --records, a pipe and a smaller file are converted in one\n"
    "                         piece (with --jobs given, that is said once on standard error).\n"
    "                         Each piece holds about the buffer size of input, and its output\n"
    "  -h, --help             show this help\n"
    "\n"
    "Without -s the conversion stops at the first input it cannot convert, with a message that\n"
    "names the file, the byte offset and the bytes there; what was converted before stays\n"
    "written. OUTPUT is written under a temporary name beside it and renamed into place (a\n"
    "symbolic link is followed to its file); a FIFO or a character device such as /dev/null is\n"
    "written directly; a directory, block device or socket is refused. Neither OUTPUT nor a\n"
    "redirected standard output may be one of the input files. An input file that cannot be\n"
    "opened is reported and skipped; the others are converted.\n"
    "\n"
    "exit status:\n"
    "  0  every input converted (with -c or -s, also when something was dropped or substituted)\n"
    "  1  an input could not be opened or converted, or the output could not be written\n"
    "  2  usage error: unknown option, bad name or modifier, an ambiguous code-set name\n";

// Returns the exit status for a usage error, so that a caller can print the message and leave in
// one return statement.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "dadeze convert: %s\nTry 'dadeze convert --help'.\n", message.c_str());
    return 2;
}

// Splits and checks FROM or TO. Returns an error message, empty when fine.
// iconv's suffixes after "//": IGNORE and TRANSLIT, in any case, separated by "/" or ",". An
// empty suffix ("latin1//") is none. Returns an error message, empty when fine.
std::string parse_iconv_suffixes(const std::string &suffixes, code_set_choice *choice) {
    // The loop runs while start <= size, not <, so an empty suffix still makes one pass with an
    // empty word and ends when start becomes 1. For "IGNORE//TRANSLIT" the words are "IGNORE", ""
    // and "TRANSLIT"; the empty one is skipped, so a doubled separator does no harm.
    size_t start = 0;
    while (start <= suffixes.size()) {
        size_t end = suffixes.find_first_of("/,", start);
        if (end == std::string::npos) end = suffixes.size();
        std::string word = suffixes.substr(start, end - start);
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, which a plain char above 0x7F can be. The word is a copy, so the
        // error message below shows it in upper case while choice->text keeps the user's spelling.
        for (char &ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (word == "IGNORE") choice->ignore = true;
        else if (word == "TRANSLIT") choice->translit = true;
        else if (!word.empty())
            return "'" + choice->text + "': unknown suffix '//" + word + "' (dadeze knows //IGNORE and //TRANSLIT)";
        // When no separator was left, end is the size, so start becomes size + 1 and the loop
        // ends.
        start = end + 1;
    }
    return {};
}

// Takes the text apart from its end: first the "//" suffixes, then ",swaplfnl", then the "@"
// modifiers, and what is left is a Unicode form or a table name. Returns an error message, empty
// when fine. Modifier names and values are not checked here, apart from refusing endian; the items
// are kept as typed for open_name.
std::string parse_code_set_choice(const std::string &input, code_set_choice *choice) {
    choice->text = input;
    std::string text = input;
    // The first "//" ends the name, and everything after it is read as suffixes. They are cut off
    // before the next step, so "CP1047,swaplfnl//IGNORE" goes on as "CP1047,swaplfnl".
    if (const size_t slashes = text.find("//"); slashes != std::string::npos) {
        if (std::string problem = parse_iconv_suffixes(text.substr(slashes + 2), choice); !problem.empty())
            return problem;
        text.erase(slashes);
    }
    choice->swap_line_ends = host::take_swap_line_ends_suffix(&text);
    // A table file's path may hold "@" in its directories: modifiers follow the last "/".
    const size_t last_slash = text.rfind('/');
    // Searching from the last slash keeps an "@" in a directory out of it: in
    // "/tables@v2/CP037@map=irv" the slash is at 10 and the "@" found is the one at 16, so the
    // base is "/tables@v2/CP037". Without an "@", at is npos and the substr below takes the whole
    // text.
    size_t at = text.find('@', last_slash == std::string::npos ? 0 : last_slash);
    std::string base = text.substr(0, at);
    // has_at is kept apart from modifiers because "CP037" and "CP037@" both leave modifiers empty,
    // and open_name joins its items differently for the two.
    choice->has_at = at != std::string::npos;
    choice->modifiers = choice->has_at ? text.substr(at + 1) : std::string();
    // The form is looked up by the part before the "@", so a form with modifiers is still
    // recognised and gets its own message instead of being taken for a table name.
    choice->form = find_unicode_form(base);
    if (choice->form) {
        if (choice->has_at) return "'" + text + "': modifiers apply to code sets, not to the Unicode forms";
        if (choice->swap_line_ends)
            return "'" + input + "': ,swaplfnl applies to EBCDIC code sets, not to the Unicode forms";
        // A form returns before name is set: for Unicode sides name stays empty, which is why
        // side_name falls back to the text as typed.
        return {};
    }
    if (base.empty()) return "'" + text + "': no code-set name";
    choice->name = base;
    size_t start = 0;
    // Walks the comma-separated items, and leaves through the break after the last one. For
    // "map=irv,sub=no" the first comma is at 7 and gives the key "map", then start is 8 and the
    // rest gives "sub". Without an "@" the loop is not entered.
    while (choice->has_at) {
        size_t comma = choice->modifiers.find(',', start);
        std::string item =
            choice->modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An item without "=" is its own key, since find then returns npos and substr takes the
        // whole item.
        std::string key = item.substr(0, item.find('='));
        if (key == "endian")
            return "'" + text +
                   "': the endian modifier does not apply; choose the byte order with a "
                   "Unicode form (UCS-2LE, UCS-2BE, ...)";
        // The flags only record that the user chose. has_sub keeps open_name from adding a second
        // sub= item, and has_subchar on TO lets parse_options refuse a --replacement that would
        // set the same thing.
        if (key == "sub") choice->has_sub = true;
        if (key == "subchar") choice->has_subchar = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {};
}

// Reads a byte count from 1 to MAX_BUFFER; *out is left alone when the text is refused.
bool parse_size(const std::string &text, size_t *out) {
    // The digit check comes first because strtoull itself accepts leading spaces and a sign, and
    // would turn "-1" into a huge number instead of failing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value left there would make a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v == 0 || v > MAX_BUFFER) return false;
    *out = static_cast<size_t>(v);
    return true;
}

}  // namespace

// 0 to go on, else the exit status (help printed, or usage error).
int parse_options(const arguments &args, convert_options *o) {
    // Optional, so that a missing option can be told from an empty value: "--from=" passes the
    // missing check below and is refused later as having no code-set name.
    std::optional<std::string> from, to;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" and an empty argument count as files, as does everything after "--". Files
        // and options may be mixed in any order.
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            o->files.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        // Help acts as soon as it is reached: a bad option before it is reported first, while
        // whatever follows it is not looked at. The -1 tells the caller to stop, and cannot be
        // mixed up with 0, which means go on.
        if (a == "-h" || a == "--help") {
            std::fputs(CONVERT_USAGE, stdout);
            return -1;
        }
        if (a == "-s" || a == "--substitute") {
            o->substitute = true;
            continue;
        }
        // The nested conditional below yields the member itself, so one assignment sets the right
        // flag. Its last arm is strip_bom: a flag added to this test without an arm of its own
        // would set strip_bom.
        if (a == "-c" || a == "--quiet" || a == "--strip-bom" || a == "--trim" || a == "--cut-long") {
            (a == "-c"           ? o->discard
             : a == "--quiet"    ? o->quiet
             : a == "--trim"     ? o->trim
             : a == "--cut-long" ? o->cut_long
                                 : o->strip_bom) = true;
            continue;
        }
        if (a == "--progress" || a == "--no-progress") {
            // The later of the two options wins; when neither is given, progress keeps its -1 for
            // automatic.
            o->progress = a == "--progress" ? 1 : 0;
            continue;
        }
        // Options with a value: "-f X", "-fX", "--from X", "--from=X".
        struct valued {
            const char *short_name;
            const char *long_name;
        };
        // A new option with a value needs a row here and a branch in the chain below. That chain
        // ends in --buffer-size without testing the name, so a row without a branch would be
        // parsed as a buffer size.
        static constexpr valued valued_options[] = {
            {"-f", "--from"},           {"-t", "--to"},         {"-o", "--output"},        {nullptr, "--buffer-size"},
            {nullptr, "--replacement"}, {nullptr, "--records"}, {nullptr, "--to-records"}, {nullptr, "--jobs"}};
        const valued *match = nullptr;
        std::optional<std::string> value;
        for (const valued &v : valued_options) {
            const std::string long_name = v.long_name;
            if (a == long_name || (v.short_name && a == v.short_name)) {
                match = &v;
            } else if (a.compare(0, long_name.size() + 1, long_name + "=") == 0) {
                match = &v;
                // The "=" is part of the comparison, so an option whose name starts like another
                // is not mistaken for it: "--to-records=rdw" does not match "--to=", and is found
                // at its own row.
                value = a.substr(long_name.size() + 1);
            } else if (v.short_name && a.size() > 2 && a.compare(0, 2, v.short_name) == 0) {
                match = &v;
                // The rest of the argument is the value as it stands, so "-fUTF-8" gives "UTF-8".
                // Letters are not bundled: "-sc" matches no row and is an unknown option.
                value = a.substr(2);
            }
            if (match) break;
        }
        if (!match) return usage_error("unknown option '" + a + "'");
        // The value is still unset only when the option stood alone. The next argument is then
        // taken whatever it looks like, even with a leading "-", and ++i keeps the loop from
        // reading it again as a file or an option.
        if (!value) {
            if (i + 1 == args.size()) return usage_error("option '" + a + "' needs a value");
            value = args[++i];
        }
        const std::string long_name = match->long_name;
        if (long_name == "--from") {
            // Only stored here; the parsing waits until after the loop, so a repeated option
            // simply replaces the earlier one and leaves no flags behind from it.
            from = *value;
        } else if (long_name == "--to") {
            to = *value;
        } else if (long_name == "--output") {
            if (value->empty()) return usage_error("empty output file name");
            o->output = *value;
        } else if (long_name == "--replacement") {
            if (value->empty()) return usage_error("--replacement needs a text, for example '?'");
            o->replacement = *value;
            // Sets the flag that -s sets, so the check against -c below covers --replacement as
            // well.
            o->substitute = true;
        } else if (long_name == "--records" || long_name == "--to-records") {
            std::string problem;
            std::optional<record_format> format = parse_record_format(*value, &problem);
            if (!format) return usage_error(long_name + " " + problem);
            // Block records can be read but not written, so bdw is refused for --to-records alone.
            if (long_name == "--to-records" && format->kind == record_kind::bdw)
                return usage_error("--to-records writes fixed:LRECL or rdw records");
            (long_name == "--records" ? o->records_in : o->records_out) = format;
        } else if (long_name == "--jobs") {
            const bool digits = !value->empty() && value->find_first_not_of("0123456789") == std::string::npos;
            // Five digits cannot overflow, so errno needs no look here. Text that is longer or not
            // a number gives 0 and falls under the same message as a real 0: "00008" is 8 workers,
            // "000008" is refused.
            const unsigned long long n = digits && value->size() <= 5 ? std::strtoull(value->c_str(), nullptr, 10) : 0;
            if (n == 0 || n > MAX_JOBS)
                return usage_error("--jobs needs a number of workers from 1 to " + std::to_string(MAX_JOBS) +
                                   ", not '" + *value + "'");
            o->jobs = static_cast<unsigned>(n);
            // Kept apart from jobs so that later code can tell a number the user asked for from
            // the default.
            o->jobs_given = true;
        } else if (!parse_size(*value, &o->buffer_size)) {
            return usage_error("--buffer-size needs a number of bytes from 1 to " + std::to_string(MAX_BUFFER) +
                               " (16 MiB), not '" + *value + "'");
        }
    }
    if (!from) return usage_error("missing -f FROM");
    if (!to) return usage_error("missing -t TO");
    std::string problem = parse_code_set_choice(*from, &o->from);
    // TO is parsed only when FROM was fine, so one problem is reported, the first.
    if (problem.empty()) problem = parse_code_set_choice(*to, &o->to);
    if (!problem.empty()) return usage_error(problem);
    // iconv's //IGNORE is -c. No transliteration is done: //TRANSLIT substitutes, as -s does,
    // unless //IGNORE drops instead, and says so once.
    if (o->from.ignore || o->to.ignore) o->discard = true;
    // A suffix on either side counts for the whole run. This block comes after the //IGNORE line
    // because both the message and the choice depend on discard being final: with //IGNORE and
    // //TRANSLIT together, substitute is not set and the check below passes.
    if (o->from.translit || o->to.translit) {
        std::fprintf(stderr, "dadeze convert: //TRANSLIT: no transliteration is done; %s\n",
                     o->discard ? "what cannot be converted is dropped (//IGNORE, -c)"
                                : "what cannot be converted is substituted (as -s)");
        if (!o->discard) o->substitute = true;
    }
    // Has to follow the suffix handling, so that "-s" with "UTF-8//IGNORE" is refused just like
    // "-s -c".
    if (o->discard && o->substitute) return usage_error("-c drops what -s or --replacement would substitute; give one");
    // Only TO is looked at: a subchar= on FROM does not compete with the replacement text.
    if (o->replacement && o->to.has_subchar)
        return usage_error("--replacement and a subchar= modifier on '" + o->to.text + "' both set the substitute");
    if (o->records_in && o->records_out) return usage_error("--records and --to-records: give one");
    // form is known only once FROM has been parsed, so this and the --to-records check on TO
    // cannot move into the option loop.
    if (o->strip_bom && !o->from.form)
        return usage_error("--strip-bom applies to Unicode input (UTF-8, UTF-16, UCS-2), not to " + o->from.text);
    if (o->trim && !o->records_in) return usage_error("--trim applies to --records");
    if (o->cut_long && !o->records_out) return usage_error("--cut-long applies to --to-records");
    if (o->records_out && o->to.form)
        return usage_error("--to-records writes records of a code set, not of " + o->to.text);
    // Gives the caller at least one input to go through; "-" stands for standard input.
    if (o->files.empty()) o->files.push_back("-");
    return 0;
}

// The name handed to the module's init entry: the user's modifiers plus the substitution mode
// the tool asks for, unless the user chose one, and `extra` items (subchar= of --replacement).
std::string open_name(const code_set_choice &choice, const char *sub_mode, const std::string &extra) {
    // With sub_mode "no", "CP037" becomes "CP037@sub=no" and "CP037@map=irv" becomes
    // "CP037@map=irv,sub=no". When the user typed a sub= item, nothing is added for the mode and
    // theirs stands.
    std::string items = choice.modifiers;
    auto add = [&](const std::string &item) { items += (items.empty() && !choice.has_at ? "" : ",") + item; };
    if (!choice.has_sub) add(std::string("sub=") + sub_mode);
    if (!extra.empty()) add(extra);
    return choice.name + "@" + items;
}

// The input's open name with substitution to UCS whatever the user's sub= item says, for the probe.
std::string substituting_name(const code_set_choice &choice) {
    // Copies the modifiers without the sub= and empty items, each with a comma after it, so the
    // fixed item can be appended directly: "CP037@sub=no,map=irv" gives
    // "CP037@map=irv,sub=to-ucs", and "CP037" gives "CP037@sub=to-ucs".
    std::string items;
    size_t start = 0;
    while (choice.has_at) {
        const size_t comma = choice.modifiers.find(',', start);
        const std::string item =
            choice.modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Four characters are compared, with the "=", so a subchar= item is kept.
        if (item.compare(0, 4, "sub=") != 0 && !item.empty()) items += item + ",";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return choice.name + "@" + items + "sub=to-ucs";
}

// Without a "//" find returns npos, and substr then keeps the whole text.
std::string side_name(const code_set_choice &s) { return s.form ? s.text.substr(0, s.text.find("//")) : s.name; }

}  // namespace dadeze::cli
