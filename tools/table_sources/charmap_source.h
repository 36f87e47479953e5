// Reader of POSIX charmaps as glibc ships them in /usr/share/i18n/charmaps (gzip-compressed or
// plain).
//
// Header lines <code_set_name>, <mb_cur_min>, <mb_cur_max>, <escape_char> and <comment_char> are
// read; the CHARMAP section holds "<Uxxxx> BYTES comment" lines and symbolic ranges
// "<Uxxxx>..<Uyyyy> BYTES" (the last byte counts up, carrying into the bytes before it). Bytes are
// escapes: escape char then "x" and hex digits, "d" and decimal digits, or octal digits. A line that
// ends with the escape char continues on the next. Lines marked %IRREVERSIBLE% map to UCS only.
// Symbols beyond the BMP, sequences of several symbols and symbols that name no UCS value are
// counted in the result, not mapped.
#pragma once

#include <string>

#include "table_sources/source_model.h"

namespace dadeze::sources {

// Parses charmap text; `source` names it in messages. The table type is left to finish_code_set.
bool read_charmap_text(const std::string &text, const std::string &source, source_code_set *out, std::string *error);
bool read_charmap_file(const std::string &path, source_code_set *out, std::string *error);

}  // namespace dadeze::sources
