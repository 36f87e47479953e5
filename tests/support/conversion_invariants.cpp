/*
 * Checks the conversion functions against themselves instead of against expected bytes. Each whole
 * conversion runs twice from the same context; one check then compares it with a measuring call
 * and with the same input cut into pieces, another converts the code bytes back and compares the
 * text. An empty string means the check passed, otherwise it describes the first problem found.
 * The checks work on copies of the caller's context, so its shift state stays as on entry. The
 * rest supplies material: tables compiled from iconv and the units that survive a round trip.
 */
#include "support/conversion_invariants.h"

#include <algorithm>
#include <cstdio>

#include "support/engine_driver.h"
#include "table_builder/table_reader.h"
#include "table_sources/compile.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {

using bytes = std::vector<unsigned char>;

// Each of the two runs in convert_whole gets its own value, so a result that depends on the canary
// shows up as a difference.
constexpr unsigned char CANARIES[2] = {0xA5, 0x5A};

// Up to 24 bytes of output from `from`, as hex.
std::string window(const bytes &output, size_t from) {
    if (from >= output.size()) return "";
    size_t to = std::min(output.size(), from + 24);
    std::string text = hex(bytes(output.begin() + static_cast<long>(from), output.begin() + static_cast<long>(to)));
    return (from ? "... " : "") + text + (to < output.size() ? " ..." : "");
}

std::string describe(const char *what, const engine_run &a, const engine_run &b) {
    size_t at = 0;
    while (at < a.output.size() && at < b.output.size() && a.output[at] == b.output[at]) ++at;
    // Starts eight bytes before the difference for context: a difference at byte 20 is shown from
    // byte 12. The test for at < 8 avoids wrapping below zero.
    const size_t from = at < 8 ? 0 : at - 8;
    auto one = [&](const engine_run &o) {
        return "result " + std::to_string(o.result) + ", consumed " + std::to_string(o.consumed) + ", produced " +
               std::to_string(o.produced) + ", substitutions " + std::to_string(o.substitutions) + ", shift " +
               std::to_string(o.shift_state) + ", " + std::to_string(o.output.size()) + " output bytes [" +
               window(o.output, from) + "]";
    };
    // If one output is the start of the other, at is the shorter length, so a missing tail is
    // reported too.
    std::string where = a.output == b.output ? "" : "\n  outputs differ from byte " + std::to_string(at);
    return std::string(what) + where + "\n  first:  " + one(a) + "\n  second: " + one(b);
}

// Later problems often follow from the first, so only the first is kept; a null problem drops the
// text.
void note(std::string *problem, const std::string &text) {
    if (problem != nullptr && problem->empty()) *problem = text;
}

bool same(const engine_run &a, const engine_run &b) {
    return a.result == b.result && a.consumed == b.consumed && a.produced == b.produced &&
           a.substitutions == b.substitutions && a.shift_state == b.shift_state && a.output == b.output;
}

engine_fn dispatcher(bool from_ucs) { return from_ucs ? dispatch_from_ucs : dispatch_to_ucs; }

}  // namespace

engine_run convert_whole(conv_context context, bool from_ucs, const bytes &input, size_t room, std::string *problem) {
    // Copied before the first call, which may move the shift state; the second call must start
    // from the same one.
    conv_context again = context;
    engine_run first = call_engine(dispatcher(from_ucs), from_ucs, context, input, room, CANARIES[0], problem);
    engine_run second = call_engine(dispatcher(from_ucs), from_ucs, again, input, room, CANARIES[1], problem);
    if (!same(first, second)) note(problem, describe("two runs of one call differ", first, second));
    return first;
}

std::string check_split_invariants(const conv_context &context, bool from_ucs, const bytes &input,
                                   const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps,
                                   engine_run *whole_out) {
    const size_t items = input.size() / (from_ucs ? 2 : 1);
    // The 64 also matters for empty input: room 0 would turn the conversion into a measurement.
    const size_t room = 32 * items + 64;  // more than any character of any table needs
    std::string problem;
    engine_run whole = convert_whole(context, from_ucs, input, room, &problem);
    // Handed over before the results are checked, so the caller has the run even when a problem is
    // returned.
    if (whole_out != nullptr) *whole_out = whole;
    if (!problem.empty()) return "one call: " + problem;
    if (whole.result == CONV_E2BIG) return "E2BIG with room for everything";
    if (whole.result == CONV_BADF) return "CONV_BADF on a usable context";

    if (context.table_type != TABLE_SBCS /* no measuring mode */) {
        engine_run measured = convert_whole(context, from_ucs, input, 0, &problem);
        if (!problem.empty()) return "measuring call: " + problem;
        if (measured.result != whole.result || measured.consumed != whole.consumed ||
            measured.produced != whole.produced || measured.substitutions != whole.substitutions)
            return describe("a measuring call reports other than the conversion (whole, measured)", whole, measured);
        if (measured.shift_state != context.shift_state)
            return "a measuring call changed the shift state from " + std::to_string(context.shift_state) + " to " +
                   std::to_string(measured.shift_state);
    }

    conv_context stepped = context;
    engine_run pieces = call_in_pieces(dispatcher(from_ucs), from_ucs, stepped, input, in_steps, out_steps, &problem);
    if (!problem.empty()) return "in pieces: " + problem;
    if (pieces.result != whole.result || pieces.consumed != whole.consumed || pieces.output != whole.output ||
        pieces.shift_state != whole.shift_state)
        return describe("converting in pieces differs from converting whole (whole, pieces)", whole, pieces);
    // A substitute can be counted before lack of room is found, and again on the retry, so each
    // E2BIG stop may add one. With 3 in the whole run and 2 stops, 3 to 5 pass.
    if (pieces.substitutions < whole.substitutions || pieces.substitutions > whole.substitutions + pieces.e2big_stops)
        return describe("substitutions in pieces differ beyond the E2BIG retries (whole, pieces)", whole, pieces);
    return {};
}

std::string check_round_trip(const conv_context &context, const std::vector<uint16_t> &units, bytes *code) {
    conv_context plain = context;
    // Only the table's own mappings have to round-trip, so the irv option is turned off in the
    // copy.
    plain.map_irv = 0;
    const bytes text = units_to_bytes(units);
    std::string problem;
    engine_run out = convert_whole(plain, true, text, 32 * units.size() + 64, &problem);
    if (!problem.empty()) return "from UCS: " + problem;
    if (out.result != CONV_OK || out.substitutions != 0)
        return "round-trip units did not convert cleanly from UCS: result " + std::to_string(out.result) + " after " +
               std::to_string(out.consumed) + " units, " + std::to_string(out.substitutions) + " substitutions";
    // Set before the way back, so the code bytes are available even if that fails.
    if (code != nullptr) *code = out.output;
    engine_run back = convert_whole(plain, false, out.output, out.output.size() + 64, &problem);
    if (!problem.empty()) return "to UCS: " + problem;
    if (back.result != CONV_OK || back.substitutions != 0 || back.output != text) {
        size_t at = 0;
        const std::vector<uint16_t> got = bytes_to_units(back.output);
        while (at < units.size() && at < got.size() && units[at] == got[at]) ++at;
        // Stays empty if every unit matched and extra ones followed; then only the result and the
        // substitutions are reported.
        char first[80] = "";
        if (at < units.size() && at < got.size())
            std::snprintf(first, sizeof first, "; first difference at unit %zu: U+%04X came back as U+%04X", at,
                          unsigned{units[at]}, unsigned{got[at]});
        else if (at < units.size())
            std::snprintf(first, sizeof first, "; only %zu of %zu units came back", got.size(), units.size());
        return "round trip changed the text: result " + std::to_string(back.result) + ", " +
               std::to_string(back.substitutions) + " substitutions" + first;
    }
    return {};
}

std::vector<uint16_t> round_trip_units(const unsigned char *image) {
    return round_trip_units(build::read_table_contents(image));
}

std::vector<uint16_t> round_trip_units(const build::table_contents &contents) {
    std::vector<uint16_t> units;
    for (const auto &[u, code] : contents.from_ucs) {
        auto back = contents.to_ucs.find(code);
        // Drops one-way mappings: if U+2022 gives 41 but 41 gives U+0041, U+2022 is left out.
        if (back != contents.to_ucs.end() && back->second == u) units.push_back(u);
    }
    return units;
}

// tables must have REAL_TABLE_COUNT elements. On failure the entries before the named one stay
// filled; on success error is not touched.
bool build_real_tables(real_table *tables, std::string *error) {
    static constexpr const char *NAMES[REAL_TABLE_COUNT] = {"CP1252", "CP932", "EUC-JP", "IBM930"};
    for (size_t i = 0; i < REAL_TABLE_COUNT; ++i) {
        real_table &t = tables[i];
        t.iconv_name = NAMES[i];
        sources::compiled_table compiled = sources::compile({sources::table_source::iconv, NAMES[i], {}});
        if (!compiled.ok()) {
            *error = std::string(NAMES[i]) + ": " + compiled.error;
            return false;
        }
        t.description = std::move(compiled.set.description);
        t.table.image = std::move(compiled.image);
        // Reads t.table.image, because compiled.image has been moved from.
        t.round_trip = round_trip_units(t.table.image.data());
        // The fallback for a table with no mapping from U+3000; otherwise the loop puts in that
        // character's code bytes, the last matching entry winning.
        t.wide_subchar = {0x3F};
        for (const auto &m : t.description.mappings)
            if (m.ucs == 0x3000 && m.direction != build::precision::to_ucs_only) t.wide_subchar = m.bytes;
    }
    return true;
}

}  // namespace dadeze::testing
