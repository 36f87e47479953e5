// The modifier text of an open: any bytes must parse or be rejected without reading past the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "interface/modifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = '\0';
    dadeze::option_values values;
    dadeze::option_record records[dadeze::OPTION_COUNT + 1];
    dadeze::build_option_list(&values, records);
    int given = dadeze::parse_modifiers(text, records);
    if (given > static_cast<int>(dadeze::OPTION_COUNT) || given < -1) __builtin_trap();
    if (given >= 0) {
        // Accepted values are within their ranges.
        if (values.map < 0 || values.map > 1 || values.sub < 0 || values.sub > 3) __builtin_trap();
        if (std::strlen(reinterpret_cast<const char *>(values.subchar.bytes)) > 35) __builtin_trap();
    }
    std::free(text);
    return 0;
}
