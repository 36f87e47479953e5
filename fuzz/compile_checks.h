// The checks that the .ucm and charmap targets run on every source that the compiler accepts:
// the image the builder writes must pass the module's load checks, must read back with exactly
// the source's mappings, and must convert by the invariants of the engines.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/conversion_invariants.h"
#include "support/engine_driver.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/compile.h"
#include "table_sources/source_model.h"

namespace dadeze::fuzzing {

// Compiles a source, reads the resulting image back into one map per direction, and then runs the
// engines over that same image. Mappings are compared before any conversion, so a lost mapping is
// reported as such and not as a conversion mismatch. The first broken rule goes to finding, which
// prints the reason and traps, so the code after a failed check never runs and callers get no
// status to handle.
[[noreturn]] inline void finding(const std::string &what) {
    std::fprintf(stderr, "compiled source: %s\n", what.c_str());
    __builtin_trap();
}

inline void check_compiled(sources::source_code_set &read) {
    sources::compiled_table compiled = sources::compile(std::move(read));
    if (compiled.status == sources::compile_status::load_checks_refused)
        finding("the builder wrote an image that the load checks refuse");
    if (!compiled.ok()) return;
    const sources::source_code_set &set = compiled.set;
    testing::memory_table table;
    table.image = std::move(compiled.image);
    // compile() has run the load checks on this image: the context does not run them again.
    testing::note_checked_image(table);

    const build::table_contents contents = build::read_table_contents(table.image.data());
    if (contents.table_type != set.description.table_type) finding("the table type changed");
    for (const build::mapping &m : set.description.mappings) {
        // The message only for a finding: formatting it for every mapping cost more than the check.
        auto what = [&m] { return "U+" + std::to_string(m.ucs) + " <-> [" + testing::hex(m.bytes) + "]"; };
        if (m.direction != build::precision::to_ucs_only) {
            auto found = contents.from_ucs.find(m.ucs);
            if (found == contents.from_ucs.end() || found->second != m.bytes) finding(what() + " lost from UCS");
        }
        if (m.direction != build::precision::from_ucs_only) {
            auto found = contents.to_ucs.find(m.bytes);
            if (found == contents.to_ucs.end() || found->second != m.ucs) finding(what() + " lost to UCS");
        }
    }

    // The table's own characters through the engines, in pieces and whole.
    testing::context_options options;
    if (!contents.default_subchar.empty()) options.subchar = contents.default_subchar;
    conv_context context = testing::make_context(table, options);
    std::vector<uint16_t> units;
    for (const auto &entry : contents.from_ucs) {
        if (units.size() == 600) break;
        units.push_back(entry.first);
    }
    std::vector<uint16_t> round_trip = testing::round_trip_units(contents);
    if (round_trip.size() > 600) round_trip.resize(600);
    if (std::string problem = testing::check_round_trip(context, round_trip); !problem.empty())
        finding("round trip: " + problem);
    const std::vector<unsigned char> text = testing::units_to_bytes(units);
    // To UCS goes the code that the split check's own whole call made from the text.
    testing::engine_run whole;
    if (std::string problem = testing::check_split_invariants(context, true, text, {1, 4, 2}, {3, 1, 7}, &whole);
        !problem.empty())
        finding("from UCS: " + problem);
    const std::vector<unsigned char> &code = whole.output;
    if (std::string problem = testing::check_split_invariants(context, false, code, {2, 1, 5}, {1, 3, 2});
        !problem.empty())
        finding("to UCS: " + problem);
}

}  // namespace dadeze::fuzzing
