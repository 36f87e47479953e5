#include "support/conversion_invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/engine_driver.h"
#include "table_builder/table_reader.h"
#include "table_sources/iconv_source.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char CANARIES[2] = {0xA5, 0x5A};
constexpr size_t GUARD = 8;

// An exact-size heap copy, so that a read past the input is caught by the sanitizers.
struct exact_copy {
    unsigned char *data;
    explicit exact_copy(const unsigned char *from, size_t size)
        : data(static_cast<unsigned char *>(std::malloc(size ? size : 1))) {
        if (size) std::memcpy(data, from, size);
    }
    ~exact_copy() { std::free(data); }
    exact_copy(const exact_copy &) = delete;
    exact_copy &operator=(const exact_copy &) = delete;
};

// Up to 24 bytes of output from `from`, as hex.
std::string window(const bytes &output, size_t from) {
    if (from >= output.size()) return "";
    size_t to = std::min(output.size(), from + 24);
    std::string text = hex(bytes(output.begin() + static_cast<long>(from), output.begin() + static_cast<long>(to)));
    return (from ? "... " : "") + text + (to < output.size() ? " ..." : "");
}

std::string describe(const char *what, const conversion_outcome &a, const conversion_outcome &b) {
    size_t at = 0;
    while (at < a.output.size() && at < b.output.size() && a.output[at] == b.output[at]) ++at;
    const size_t from = at < 8 ? 0 : at - 8;
    auto one = [&](const conversion_outcome &o) {
        return "result " + std::to_string(o.result) + ", consumed " + std::to_string(o.consumed) + ", produced " +
               std::to_string(o.produced) + ", substitutions " + std::to_string(o.substitutions) + ", shift " +
               std::to_string(o.shift_state) + ", " + std::to_string(o.output.size()) + " output bytes [" +
               window(o.output, from) + "]";
    };
    std::string where = a.output == b.output ? "" : "\n  outputs differ from byte " + std::to_string(at);
    return std::string(what) + where + "\n  first:  " + one(a) + "\n  second: " + one(b);
}

void note(std::string *problem, const std::string &text) {
    if (problem != nullptr && problem->empty()) *problem = text;
}

// One call with the output pre-filled with `canary`.
conversion_outcome call_once(conv_context &context, bool from_ucs, const unsigned char *input, size_t in_items,
                             size_t room, unsigned char canary, std::string *problem) {
    const size_t out_unit = from_ucs ? 1 : 2;
    bytes buffer(room * out_unit + GUARD, canary);
    auto engine = from_ucs ? dispatch_from_ucs : dispatch_to_ucs;
    conversion_outcome o;
    size_t in_count = in_items, out_count = room, subst = 12345;
    o.result = engine(&context, input, &in_count, room ? buffer.data() : nullptr, &out_count, &subst);
    o.consumed = in_count;
    o.produced = out_count;
    o.substitutions = subst;
    o.shift_state = context.shift_state;
    if (in_count > in_items) note(problem, "consumed " + std::to_string(in_count) + " of " + std::to_string(in_items));
    if (room != 0 && out_count > room)
        note(problem, "produced " + std::to_string(out_count) + " in a room of " + std::to_string(room));
    size_t written = room ? std::min(out_count, room) * out_unit : 0;
    o.output.assign(buffer.begin(), buffer.begin() + static_cast<long>(written));
    for (size_t i = written; i < buffer.size(); ++i) {
        if (buffer[i] != canary) {
            note(problem, "byte " + std::to_string(i) + " written beyond the " + std::to_string(written) +
                              " reported (room " + std::to_string(room) + ")");
            break;
        }
    }
    if (o.result == CONV_OK && in_count != in_items)
        note(problem, "CONV_OK with " + std::to_string(in_items - in_count) + " input items left");
    return o;
}

bool same(const conversion_outcome &a, const conversion_outcome &b) {
    return a.result == b.result && a.consumed == b.consumed && a.produced == b.produced &&
           a.substitutions == b.substitutions && a.shift_state == b.shift_state && a.output == b.output;
}

const unsigned char EMPTY_INPUT[1] = {0};

}  // namespace

conversion_outcome convert_whole(conv_context context, bool from_ucs, const bytes &input, size_t room,
                                 std::string *problem) {
    const size_t in_unit = from_ucs ? 2 : 1;
    const size_t items = input.size() / in_unit;
    exact_copy copy(input.data(), items * in_unit);
    conv_context again = context;
    conversion_outcome first = call_once(context, from_ucs, items ? copy.data : EMPTY_INPUT, items, room,
                                         CANARIES[0], problem);
    conversion_outcome second = call_once(again, from_ucs, items ? copy.data : EMPTY_INPUT, items, room,
                                          CANARIES[1], problem);
    if (!same(first, second)) note(problem, describe("two runs of one call differ", first, second));
    return first;
}

conversion_outcome convert_in_pieces(conv_context context, bool from_ucs, const bytes &input,
                                     const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps,
                                     std::string *problem) {
    const size_t in_unit = from_ucs ? 2 : 1, out_unit = from_ucs ? 1 : 2;
    const size_t total = input.size() / in_unit;
    size_t next_in = 0, next_out = 0;
    auto in_step = [&] { return std::max<size_t>(1, in_steps[next_in++ % in_steps.size()]); };
    auto out_step = [&] { return std::max<size_t>(1, out_steps[next_out++ % out_steps.size()]); };
    conversion_outcome all;
    size_t pos = 0, window = in_step(), room = out_step();
    // At least one call, so that empty input is converted as one call converts it.
    do {
        size_t end = std::min(total, pos + window);
        exact_copy piece(input.data() + pos * in_unit, (end - pos) * in_unit);
        const unsigned char *piece_data = end > pos ? piece.data : EMPTY_INPUT;
        conversion_outcome o = call_once(context, from_ucs, piece_data, end - pos, room, CANARIES[0], problem);
        pos += o.consumed;
        all.consumed += o.consumed;
        all.produced += o.produced;
        all.substitutions += o.substitutions;
        all.output.insert(all.output.end(), o.output.begin(), o.output.end());
        all.result = o.result;
        if (o.result == CONV_OK) {
            window = in_step();
            room = out_step();
        } else if (o.result == CONV_E2BIG) {
            ++all.e2big_stops;
            // Not even one character fitted: that character needs more room than this step.
            room = (o.consumed == 0 && o.produced == 0) ? room * 2 : out_step();
            window = in_step();
            if (room > (size_t{1} << 20)) {
                note(problem, "E2BIG with no progress even with a room of a million");
                break;
            }
        } else if (o.result == CONV_EINVAL && end < total) {
            window = (end - pos) + in_step();
        } else {
            break;
        }
    } while (pos < total);
    all.shift_state = context.shift_state;
    (void)out_unit;
    return all;
}

std::string check_split_invariants(const conv_context &context, bool from_ucs, const bytes &input,
                                   const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps) {
    const size_t items = input.size() / (from_ucs ? 2 : 1);
    const size_t room = 32 * items + 64;  // more than any character of any table needs
    std::string problem;
    conversion_outcome whole = convert_whole(context, from_ucs, input, room, &problem);
    if (!problem.empty()) return "one call: " + problem;
    if (whole.result == CONV_E2BIG) return "E2BIG with room for everything";
    if (whole.result == CONV_BADF) return "CONV_BADF on a usable context";

    if (context.table_type != TABLE_SBCS /* no measuring mode */) {
        conversion_outcome measured = convert_whole(context, from_ucs, input, 0, &problem);
        if (!problem.empty()) return "measuring call: " + problem;
        if (measured.result != whole.result || measured.consumed != whole.consumed ||
            measured.produced != whole.produced || measured.substitutions != whole.substitutions)
            return describe("a measuring call reports other than the conversion (whole, measured)", whole, measured);
        if (measured.shift_state != context.shift_state)
            return "a measuring call changed the shift state from " + std::to_string(context.shift_state) + " to " +
                   std::to_string(measured.shift_state);
    }

    conversion_outcome pieces = convert_in_pieces(context, from_ucs, input, in_steps, out_steps, &problem);
    if (!problem.empty()) return "in pieces: " + problem;
    if (pieces.result != whole.result || pieces.consumed != whole.consumed || pieces.output != whole.output ||
        pieces.shift_state != whole.shift_state)
        return describe("converting in pieces differs from converting whole (whole, pieces)", whole, pieces);
    if (pieces.substitutions < whole.substitutions || pieces.substitutions > whole.substitutions + pieces.e2big_stops)
        return describe("substitutions in pieces differ beyond the E2BIG retries (whole, pieces)", whole, pieces);
    return {};
}

std::string check_round_trip(const conv_context &context, const std::vector<uint16_t> &units) {
    conv_context plain = context;
    plain.map_irv = 0;
    const bytes text = units_to_bytes(units);
    std::string problem;
    conversion_outcome out = convert_whole(plain, true, text, 32 * units.size() + 64, &problem);
    if (!problem.empty()) return "from UCS: " + problem;
    if (out.result != CONV_OK || out.substitutions != 0)
        return "round-trip units did not convert cleanly from UCS: result " + std::to_string(out.result) +
               " after " + std::to_string(out.consumed) + " units, " + std::to_string(out.substitutions) +
               " substitutions";
    conversion_outcome back = convert_whole(plain, false, out.output, out.output.size() + 64, &problem);
    if (!problem.empty()) return "to UCS: " + problem;
    if (back.result != CONV_OK || back.substitutions != 0 || back.output != text) {
        size_t at = 0;
        const std::vector<uint16_t> got = bytes_to_units(back.output);
        while (at < units.size() && at < got.size() && units[at] == got[at]) ++at;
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
    build::table_contents contents = build::read_table_contents(image);
    std::vector<uint16_t> units;
    for (const auto &[u, code] : contents.from_ucs) {
        auto back = contents.to_ucs.find(code);
        if (back != contents.to_ucs.end() && back->second == u) units.push_back(u);
    }
    return units;
}

bool build_real_tables(real_table *tables, std::string *error) {
    static constexpr const char *NAMES[REAL_TABLE_COUNT] = {"CP1252", "CP932", "EUC-JP", "IBM930"};
    for (size_t i = 0; i < REAL_TABLE_COUNT; ++i) {
        real_table &t = tables[i];
        t.iconv_name = NAMES[i];
        std::string why;
        if (!sources::read_iconv_code_set(NAMES[i], std::nullopt, &t.description, &why) ||
            !build::build_table_image(t.description, &t.table.image, &why)) {
            *error = std::string(NAMES[i]) + ": " + why;
            return false;
        }
        t.round_trip = round_trip_units(t.table.image.data());
        t.wide_subchar = {0x3F};
        for (const auto &m : t.description.mappings)
            if (m.ucs == 0x3000 && m.direction != build::precision::to_ucs_only) t.wide_subchar = m.bytes;
    }
    return true;
}

}  // namespace dadeze::testing
