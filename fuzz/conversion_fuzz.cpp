// Conversion input on real tables of every type (built at start-up from the system's iconv):
// any bytes or UCS-2 units, any output rooms and split points, every substitution mode. Besides
// staying inside every buffer, converting in pieces must give exactly the output of converting
// whole, and a measuring call must report exactly what the conversion then produces.
//
// Input: byte 0 table (bits 0-1), direction (bit 2), substitution mode (bits 3-4), map=irv (bit 5),
// path/tilde (bits 6-7); byte 1 input piece size; byte 2 output room per call; then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engines/engines.h"
#include "support/engine_driver.h"
#include "table_builder/table_builder.h"
#include "table_sources/iconv_source.h"
#include "tables/table_format.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr const char *TABLE_SOURCES[4] = {"CP1252", "CP932", "EUC-JP", "IBM930"};
dadeze::testing::memory_table g_tables[4];

struct outcome {
    int result = dadeze::CONV_OK;
    size_t consumed = 0, produced = 0, substitutions = 0, e2big_stops = 0;
    uint32_t shift_state = 0;
    bytes output;
};

[[noreturn]] void finding(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

outcome convert_whole(dadeze::conv_context context, bool from_ucs, const bytes &input, size_t room) {
    const size_t in_unit = from_ucs ? 2 : 1, out_unit = from_ucs ? 1 : 2;
    outcome o;
    size_t in_count = input.size() / in_unit, out_count = room;
    o.output.resize(room * out_unit);
    auto engine = from_ucs ? dadeze::dispatch_from_ucs : dadeze::dispatch_to_ucs;
    o.result = engine(&context, input.data(), &in_count, room ? o.output.data() : nullptr, &out_count, &o.substitutions);
    o.consumed = in_count;
    o.produced = out_count;
    o.output.resize(room ? out_count * out_unit : 0);
    o.shift_state = context.shift_state;
    return o;
}

outcome convert_in_pieces(dadeze::conv_context context, bool from_ucs, const bytes &input, size_t in_step,
                          size_t out_step) {
    const size_t in_unit = from_ucs ? 2 : 1, out_unit = from_ucs ? 1 : 2;
    const size_t total = input.size() / in_unit;
    auto engine = from_ucs ? dadeze::dispatch_from_ucs : dadeze::dispatch_to_ucs;
    outcome o;
    size_t pos = 0, window = in_step, room = out_step;
    while (pos < total) {
        size_t end = std::min(total, pos + window);
        bytes piece(input.begin() + static_cast<long>(pos * in_unit), input.begin() + static_cast<long>(end * in_unit));
        bytes out(room * out_unit);
        size_t in_count = end - pos, out_count = room, subst = 0;
        int result = engine(&context, piece.data(), &in_count, out.data(), &out_count, &subst);
        if (in_count > end - pos || out_count > room) finding("counts beyond what was given");
        pos += in_count;
        o.consumed += in_count;
        o.produced += out_count;
        o.substitutions += subst;
        o.output.insert(o.output.end(), out.begin(), out.begin() + static_cast<long>(out_count * out_unit));
        o.result = result;
        if (result == dadeze::CONV_OK) {
            window = in_step;
            room = out_step;
        } else if (result == dadeze::CONV_E2BIG) {
            ++o.e2big_stops;
            room = (in_count == 0 && out_count == 0) ? room * 2 : out_step;
        } else if (result == dadeze::CONV_EINVAL && end < total) {
            window = (end - pos) + in_step;
        } else {
            break;
        }
    }
    o.shift_state = context.shift_state;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (int i = 0; i < 4; ++i) {
        dadeze::build::code_set_description description;
        std::string error;
        if (!dadeze::sources::read_iconv_code_set(TABLE_SOURCES[i], std::nullopt, &description, &error) ||
            !dadeze::build::build_table_image(description, &g_tables[i].image, &error)) {
            std::fprintf(stderr, "cannot build the %s table: %s\n", TABLE_SOURCES[i], error.c_str());
            std::abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    dadeze::testing::memory_table &table = g_tables[data[0] & 3];
    bool from_ucs = data[0] >> 2 & 1;
    dadeze::testing::context_options options;
    options.subst_mode = data[0] >> 3 & 3;
    options.map_irv = data[0] >> 5 & 1;
    options.path_flag = data[0] >> 6 & 1;
    options.tilde_flag = data[0] >> 7 & 1;
    dadeze::conv_context context = dadeze::testing::make_context(table, options);
    size_t in_step = 1 + data[1] % 16, out_step = 1 + data[2] % 16;
    bytes input(data + 3, data + size);
    const size_t items = input.size() / (from_ucs ? 2 : 1);

    outcome whole = convert_whole(context, from_ucs, input, 32 * items + 64);
    if (whole.result == dadeze::CONV_E2BIG) finding("E2BIG with room for everything");
    if (whole.result == dadeze::CONV_OK && whole.consumed != items) finding("CONV_OK with input left");

    if (context.table_type != dadeze::TABLE_SBCS) {
        outcome measured = convert_whole(context, from_ucs, input, 0);
        if (measured.result != whole.result || measured.consumed != whole.consumed ||
            measured.produced != whole.produced || measured.substitutions != whole.substitutions)
            finding("a measuring call reports other than the conversion");
        if (measured.shift_state != context.shift_state) finding("a measuring call changed the shift state");
    }

    outcome pieces = convert_in_pieces(context, from_ucs, input, in_step, out_step);
    if (pieces.result != whole.result || pieces.consumed != whole.consumed || pieces.output != whole.output ||
        pieces.shift_state != whole.shift_state)
        finding("converting in pieces differs from converting whole");
    // A substitution is counted when chosen, so a retry after E2BIG may count it again.
    if (pieces.substitutions < whole.substitutions || pieces.substitutions > whole.substitutions + pieces.e2big_stops)
        finding("substitution count in pieces differs from converting whole");
    return 0;
}
