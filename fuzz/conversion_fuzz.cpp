// Conversion input on real tables of every type (built at start-up from the system's iconv):
// any bytes or UCS-2 units, any output rooms and split points, every substitution mode. Besides
// staying inside every buffer, converting in pieces must give exactly the output of converting
// whole, a measuring call must report exactly what the conversion then produces, and text made
// of round-trip mappings must come back unchanged; each input runs on the plain engines, on the
// derived tables with the portable runs forced and with AVX2 (where the processor has it), and
// all three must convert alike.
//
// Input: byte 0 table (bits 0-1), direction (bit 2), substitution mode (bits 3-4), map=irv (bit 5),
// path/tilde (bits 6-7); byte 1 the input split points (bits 0-6) and round-trip mode (bit 7);
// byte 2 the output rooms (bits 0-6) and a two-byte subchar (bit 7); then the text. In round-trip
// mode each pair of text bytes picks one of the table's round-trip characters, and to UCS the
// input is that text converted from UCS, so that the multi-byte paths see valid characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/conversion_invariants.h"
#include "support/engine_driver.h"
#include "tables/table_format.h"

namespace {

using bytes = std::vector<unsigned char>;

dadeze::testing::real_table g_tables[dadeze::testing::REAL_TABLE_COUNT];

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    __builtin_trap();
}

// Small seeds give one fixed step (the simple splits); the others a list of mixed steps.
std::vector<size_t> steps_from(unsigned seed) {
    if (seed < 16) return {seed + 1};
    std::vector<size_t> steps(8);
    uint32_t x = seed * 2654435761u;
    for (size_t &step : steps) {
        x = x * 1664525u + 1013904223u;
        step = 1 + (x >> 24) % 24;
    }
    return steps;
}

// One input under the kernel setting in force; what one call with ample room gives.
dadeze::testing::engine_run check_one(dadeze::testing::real_table &chosen,
                                      const dadeze::testing::context_options &options, unsigned char mode_byte,
                                      const bytes &original, const std::vector<size_t> &in_steps,
                                      const std::vector<size_t> &out_steps, bool from_ucs, const char *setting) {
    dadeze::conv_context context = dadeze::testing::make_context(chosen.table, options);
    bytes input = original;

    if (mode_byte & 0x80) {
        std::vector<uint16_t> units(input.size() / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = chosen.round_trip[(input[2 * i] | input[2 * i + 1] << 8) % chosen.round_trip.size()];
        // To UCS the input is the code that the round trip converted the units to (map=irv off).
        bytes code;
        if (std::string problem = dadeze::testing::check_round_trip(context, units, &code); !problem.empty())
            finding(std::string(setting) + ": round trip: " + problem);
        input = from_ucs ? dadeze::testing::units_to_bytes(units) : std::move(code);
    }
    // The settings are compared on the one call with ample room that the split check makes.
    dadeze::testing::engine_run whole;
    if (std::string problem =
            dadeze::testing::check_split_invariants(context, from_ucs, input, in_steps, out_steps, &whole);
        !problem.empty())
        finding(std::string(setting) + ": " + problem);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string error;
    if (!dadeze::testing::build_real_tables(g_tables, &error)) {
        std::fprintf(stderr, "cannot build the tables: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    dadeze::testing::real_table &chosen = g_tables[data[0] & 3];
    bool from_ucs = data[0] >> 2 & 1;
    dadeze::testing::context_options options;
    options.subst_mode = data[0] >> 3 & 3;
    options.map_irv = data[0] >> 5 & 1;
    options.path_flag = data[0] >> 6 & 1;
    options.tilde_flag = data[0] >> 7 & 1;
    if (data[2] & 0x80) options.subchar = chosen.wide_subchar;
    std::vector<size_t> in_steps = steps_from(data[1] & 0x7F), out_steps = steps_from(data[2] & 0x7F);
    // Every input under each kernel setting: the plain engines, the derived tables with the
    // portable runs forced, and with AVX2 where the processor has it.
    static const std::vector<dadeze::testing::kernel_setting> settings = dadeze::testing::kernel_settings();
    // All of them give the same conversion.
    const bytes original(data + 3, data + size);
    dadeze::testing::engine_run first;
    for (const dadeze::testing::kernel_setting &setting : settings) {
        dadeze::testing::scoped_kernels kernels(setting);
        const dadeze::testing::engine_run run =
            check_one(chosen, options, data[1], original, in_steps, out_steps, from_ucs, setting.name);
        if (&setting == &settings.front()) first = run;
        else if (run.result != first.result || run.consumed != first.consumed || run.output != first.output ||
                 run.substitutions != first.substitutions || run.shift_state != first.shift_state)
            finding(std::string(setting.name) + ": converts otherwise than the plain engines");
    }
    return 0;
}
