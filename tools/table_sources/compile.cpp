/*
 * Runs a mapping source through reading, settling, building and load checking, and stops at the
 * first stage that refuses it. One compiled_table travels through all stages by move, collecting
 * the set, then the image, then the status. Both compile overloads end in finish_and_build; the
 * one given a finished set just skips the reading.
 */
#include "table_sources/compile.h"

#include <utility>

#include "table_sources/charmap_source.h"
#include "table_sources/iconv_source.h"
#include "table_sources/icu_source.h"
#include "table_sources/ucm_source.h"
#include "tables/table_store.h"

namespace dadeze::sources {
namespace {

// Takes the table by value and hands it back, so a refused result still carries the set as far as
// it was read.
compiled_table refused(compiled_table c, compile_status status, std::string error) {
    c.status = status;
    c.error = std::move(error);
    return c;
}

// Settles, builds and checks a set as a reader filled it; `type` is what the set must become.
compiled_table finish_and_build(compiled_table c, std::optional<uint16_t> type,
                                const std::optional<std::vector<unsigned char>> &subchar) {
    // The substitute given in the options replaces everything the source said about its own, so
    // subchar1 and the line number that belong to the source's are dropped too.
    if (subchar) {
        c.set.description.default_subchar = *subchar;
        c.set.subchar1.clear();
        c.set.subchar_line = 0;
    }
    std::string error;
    if (!finish_code_set(&c.set, type, &error)) return refused(std::move(c), compile_status::source_refused, error);
    if (!build::build_table_image(c.set.description, &c.image, &error))
        return refused(std::move(c), compile_status::builder_refused, where(c.set.source, 0) + error);
    if (!validate_table_image(c.image.data(), c.image.size())) {
        // A refused table must not leave an image behind that a caller could use without looking
        // at the status.
        c.image.clear();
        return refused(std::move(c), compile_status::load_checks_refused,
                       c.set.source + ": the built table fails the module's load checks");
    }
    // The status starts as source_refused, so success has to be set explicitly, after all the
    // checks.
    c.status = compile_status::ok;
    return c;
}

}  // namespace

compiled_table compile(const table_source &source, const compile_options &options) {
    compiled_table c;
    std::string error;
    std::optional<uint16_t> type = options.type;
    bool read = false;
    // read starts out false, so a kind that matches no case is refused as well.
    switch (source.kind) {
    case table_source::ucm_file: read = read_ucm_file(source.name, &c.set, &error); break;
    case table_source::charmap_file: read = read_charmap_file(source.name, &c.set, &error); break;
    case table_source::ucm_text: read = read_ucm_text(source.text, source.name, &c.set, &error); break;
    case table_source::charmap_text: read = read_charmap_text(source.text, source.name, &c.set, &error); break;
    case table_source::iconv:
        read = read_iconv_source(source.name, type, &c.set, &error);
        if (!read) error = "iconv:" + source.name + ": " + error;
        // The walk has decided the type; finishing keeps it.
        if (read && !type) type = c.set.description.table_type;
        break;
    case table_source::icu: read = read_icu_code_set(source.name, type, &c.set, &error); break;
    }
    if (!read) return refused(std::move(c), compile_status::source_refused, error);
    return finish_and_build(std::move(c), type, options.subchar);
}

compiled_table compile(source_code_set set, const compile_options &options) {
    compiled_table c;
    c.set = std::move(set);
    return finish_and_build(std::move(c), options.type, options.subchar);
}

}  // namespace dadeze::sources
