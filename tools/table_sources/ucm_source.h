// Reader of ICU .ucm mapping files.
//
// Header keys read: <code_set_name>, <uconv_class> ("SBCS", "DBCS", "MBCS", "EBCDIC_STATEFUL"),
// <subchar>, <subchar1>, <mb_cur_min>, <mb_cur_max> and <icu:state> (only to learn which bytes
// are lead bytes and how long their characters are); other keys are ignored. CHARMAP lines are
// "<Uxxxx> \xHH... |P" with the precision flag P: 0 both directions, 1 from UCS only, 3 to UCS
// only, 2 and 4 from UCS only; no flag means both directions. Lines of code points beyond the BMP
// or of several code points are counted in the result, not mapped.
#pragma once

#include <string>

#include "table_sources/source_model.h"

namespace dadeze::sources {

// Parses .ucm text; `source` names it in messages ("SOURCE:LINE: ..."). The table type is set
// from <uconv_class> except for "MBCS", which finish_code_set decides from the character lengths.
bool read_ucm_text(const std::string &text, const std::string &source, source_code_set *out, std::string *error);
bool read_ucm_file(const std::string &path, source_code_set *out, std::string *error);

}  // namespace dadeze::sources
