// Arbitrary bytes as charmap text: the reader must accept or refuse them with a message, and an
// accepted source that the compiler turns into a table must give a sound table (compile_checks.h).
#include <cstdint>
#include <string>

#include "compile_checks.h"
#include "table_sources/charmap_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    dadeze::sources::source_code_set set;
    std::string error;
    if (!dadeze::sources::read_charmap_text(text, "fuzz.charmap", &set, &error)) {
        if (error.empty()) dadeze::fuzzing::finding("a refused charmap text without a message");
        return 0;
    }
    dadeze::fuzzing::check_compiled(set);
    return 0;
}
