// Reads the mapping of a code set that the system's iconv(3) knows, enumerated in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "table_builder/table_builder.h"
#include "table_sources/source_model.h"

namespace dadeze::sources {

// Enumerates `iconv_name` against UCS-2: every byte sequence to UCS-2 (prefix walk, up to 4 bytes
// deep), every BMP value from UCS-2, one-way mappings marked one-way. The table type is inferred
// unless given: SO/SI in the output -> TABLE_SOSI; all characters one byte -> TABLE_SBCS; at most
// two bytes and 0x00 no lead byte -> TABLE_DBCS; else TABLE_MBCS. Stateful mappings are stored
// without the shift bytes. byte_class is set for double-byte and multi-byte tables (lead bytes
// without any mapping included); default_subchar is the set's byte for U+001A in single-byte
// tables and empty otherwise. Left out: values that iconv writes as several characters (a base
// letter and a combining mark), byte sequences that read as several units, and U+FFFF.
// Returns false with a message in *error when iconv does not know the set or it cannot be expressed.
bool read_iconv_code_set(const std::string &iconv_name, std::optional<uint16_t> table_type,
                         build::code_set_description *out, std::string *error);

// The same as a mapping source, as `dadeze compile --from-iconv` reads it: source "iconv:NAME",
// the lead bytes as structure_class (finish_code_set keeps those without mappings), and the
// counts of what is left out: byte sequences read as a code point beyond U+FFFF (beyond_bmp) or
// as several code points (several_code_points), and values written as several characters
// (written_as_several). Code points beyond U+FFFF are not probed from UCS.
bool read_iconv_source(const std::string &iconv_name, std::optional<uint16_t> table_type, source_code_set *out,
                       std::string *error);

}  // namespace dadeze::sources
