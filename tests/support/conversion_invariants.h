// Invariants that every engine keeps on any input, shared by the conversion fuzz target and the
// seeded property test: converting in pieces (any split points, any output rooms) gives exactly
// what one call gives, a measuring call reports exactly the size the conversion then produces,
// and round-trip mappings come back unchanged. Each check returns an empty string when it holds,
// otherwise a description of what differed; nothing here uses gtest, so a fuzzer can call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"

namespace dadeze::testing {

// One dispatcher call over all of `input` with `room` output items (0 measures), made twice into
// outputs pre-filled with two different canaries (call_engine); the runs must agree. The context
// is taken by value: the caller's stays as it was.
engine_run convert_whole(conv_context context, bool from_ucs, const std::vector<unsigned char> &input, size_t room,
                         std::string *problem);

// Whole against pieces (call_in_pieces over the dispatchers) against measuring. A substitution is
// counted when it is chosen, before the room test, so each E2BIG stop in pieces may count one
// substitution again. `whole` (when not null) receives the one call with ample room.
std::string check_split_invariants(const conv_context &context, bool from_ucs, const std::vector<unsigned char> &input,
                                   const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps,
                                   engine_run *whole = nullptr);

// `units` (each with a round-trip mapping in the table) converted from UCS and back, with map_irv
// off, must come back unchanged without error or substitution, and the bytes converted back
// from those units must be the same bytes again. `code` (when not null) receives those bytes.
std::string check_round_trip(const conv_context &context, const std::vector<uint16_t> &units,
                             std::vector<unsigned char> *code = nullptr);

// The UCS-2 values of an image whose mapping comes back: from UCS gives bytes that read as the
// same value. The image must have passed the load checks.
std::vector<uint16_t> round_trip_units(const unsigned char *image);
// The same from the image's contents as read_table_contents gives them.
std::vector<uint16_t> round_trip_units(const build::table_contents &contents);

// A table of each type imported from the system iconv (CP1252, CP932, EUC-JP, IBM930), with
// what the checks pick characters from. The records must stay in place once built (contexts
// point at their nodes).
struct real_table {
    const char *iconv_name = nullptr;
    build::code_set_description description;
    memory_table table;
    std::vector<uint16_t> round_trip;         // round_trip_units of the image
    std::vector<unsigned char> wide_subchar;  // the bytes of U+3000 (ideographic space), else "?"
};
inline constexpr size_t REAL_TABLE_COUNT = 4;
// Fills tables[0..REAL_TABLE_COUNT) in the order above; false with a message on failure.
bool build_real_tables(real_table *tables, std::string *error);

}  // namespace dadeze::testing
