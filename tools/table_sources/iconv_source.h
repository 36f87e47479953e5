// Reads the mapping of a code set that the system's iconv(3) knows, enumerated in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "table_builder/table_builder.h"

namespace dadeze::sources {

// Enumerates `iconv_name` against UCS-2: every byte sequence to UCS-2 (prefix walk), every BMP
// value from UCS-2, one-way mappings marked one-way. The table type is inferred unless given.
// Returns false with a message in *error when iconv does not know the set or it cannot be expressed.
bool read_iconv_code_set(const std::string &iconv_name, std::optional<uint16_t> table_type,
                         build::code_set_description *out, std::string *error);

}  // namespace dadeze::sources
