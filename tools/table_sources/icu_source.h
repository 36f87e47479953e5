// Reads the mapping of a converter of the ICU library (ucnv), enumerated in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "table_sources/source_model.h"

namespace dadeze::sources {

// Enumerates the ICU converter `icu_name` (any name or alias that ucnv_open takes) against
// UCS-2: every byte sequence to UCS by a prefix walk (up to 4 bytes deep), every BMP value from
// UCS with ICU's fallbacks on. A mapping that comes back in the other direction is a round trip;
// fallbacks are one-way from UCS, reverse fallbacks one-way to UCS. ICU's stateful EBCDIC sets
// (SO 0x0E / SI 0x0F) become TABLE_SOSI with the mappings stored without the shift bytes; the
// other types are inferred as the iconv reader infers them unless `table_type` is given. Fills
// *out: source "icu:NAME", code_set_name ICU's canonical name, the mappings, structure_class
// (every first byte's character length, lead bytes without any mapping included), the table
// type, and ICU's substitution bytes as default_subchar when a table of the type can hold them.
// Mappings beyond U+FFFF or of several code points are counted in *out, not added.
// Returns false with "icu:NAME: message" in *error when ICU does not know the converter or a table
// cannot express it.
bool read_icu_code_set(const std::string &icu_name, std::optional<uint16_t> table_type, source_code_set *out,
                       std::string *error);

}  // namespace dadeze::sources
