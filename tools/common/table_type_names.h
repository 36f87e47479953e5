// The names of the four table types, the one spelling of each for the whole tool: the words
// people read ("stateful (SO/SI)") and the keys that options and JSON use ("sosi").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tables/table_format.h"

namespace dadeze::build {

inline const char *table_type_name(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return "single-byte";
    case TABLE_DBCS: return "double-byte";
    case TABLE_MBCS: return "multi-byte";
    case TABLE_SOSI: return "stateful (SO/SI)";
    default: return "unknown";
    }
}

// "sbcs", "dbcs", "mbcs", "sosi"; empty for any other value.
inline const char *table_type_key(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return "sbcs";
    case TABLE_DBCS: return "dbcs";
    case TABLE_MBCS: return "mbcs";
    case TABLE_SOSI: return "sosi";
    default: return "";
    }
}

inline std::optional<uint16_t> table_type_from_key(std::string_view key) {
    for (uint16_t type = TABLE_SBCS; type <= TABLE_SOSI; ++type)
        if (key == table_type_key(type)) return type;
    return std::nullopt;
}

}  // namespace dadeze::build
