// One table compile, the pipeline every compile goes through: a mapping source is read, settled
// and checked with file and line (finish_code_set), built into an image (build_table_image) and
// held to the module's own load checks. `dadeze compile`, the tests, the fuzz targets and the
// benchmark all compile through it, so a table the builder makes and the loader refuses is
// caught the same way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table_sources/source_model.h"

namespace dadeze::sources {

struct table_source {
    enum kind_t { ucm_file, charmap_file, ucm_text, charmap_text, iconv, icu } kind = ucm_file;
    std::string name;  // the file's path, the iconv or ICU name, or what messages call the text
    std::string text;  // the .ucm or charmap text itself (ucm_text, charmap_text)
};

struct compile_options {
    std::optional<uint16_t> type;                       // --type: else the source decides
    std::optional<std::vector<unsigned char>> subchar;  // --subchar: replaces the source's own
};

enum class compile_status {
    ok,
    source_refused,       // the source cannot be read, or the table format cannot hold it
    builder_refused,      // the builder found the description inexpressible
    load_checks_refused,  // the built image fails the module's load checks: a fault of the builder
};

struct compiled_table {
    compile_status status = compile_status::source_refused;
    std::string error;                 // "SOURCE:LINE: message" unless ok
    source_code_set set;               // the source as read and settled, for the report
    std::vector<unsigned char> image;  // the table image when ok
    bool ok() const { return status == compile_status::ok; }
};

compiled_table compile(const table_source &source, const compile_options &options = {});

// The same from a source already read (`set` as a reader filled it).
compiled_table compile(source_code_set set, const compile_options &options = {});

}  // namespace dadeze::sources
