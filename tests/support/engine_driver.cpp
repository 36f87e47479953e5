/*
 * Runs one conversion engine on an in-memory table image and reports its counts, output and end
 * state together with the first exit condition it broke. A test gets a context from make_context,
 * then passes it with input to a one-call or a piecewise runner, and both funnel through
 * call_once, which does the bounds and canary checks. The context carries the shift state from
 * call to call, so a fresh conversion needs a fresh context. Two file-level switches, for derived
 * tables and portable kernels, apply to the whole process until set back. The checks write into a
 * string; only the gtest wrappers turn it into a test failure.
 */
#include "support/engine_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/hex_text.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char SENTINEL = 0xA5;
// Spare canary bytes after the room, so a short overrun lands in memory the buffer owns and shows
// up as a changed byte.
constexpr size_t GUARD = 8;
const unsigned char EMPTY_INPUT[1] = {0};

// An exact-size heap copy, so that a read past the input is caught by the sanitizers.
struct exact_copy {
    unsigned char *data;
    exact_copy(const unsigned char *from, size_t size)
        : data(static_cast<unsigned char *>(std::malloc(size ? size : 1))) {
        // An empty vector may hand over a null pointer, which memcpy must not be given even for
        // size 0.
        if (size) std::memcpy(data, from, size);
    }
    ~exact_copy() { std::free(data); }
    // A copy would free the same block twice.
    exact_copy(const exact_copy &) = delete;
    exact_copy &operator=(const exact_copy &) = delete;
};

// The first byte of buffer from `from` on that is not `canary`, or buffer.size(). Compared a block
// at a time: a byte loop here, under the fuzzers' comparison tracing, cost more than the engines.
size_t first_changed(const bytes &buffer, size_t from, unsigned char canary) {
    constexpr size_t BLOCK = 1024;
    unsigned char expected[BLOCK];
    // Fills no more than the longest block compared below: with 18 bytes and from = 4, that is 14.
    // The inner min keeps the subtraction from wrapping if from lies past the end.
    std::memset(expected, canary, std::min(BLOCK, buffer.size() - std::min(from, buffer.size())));
    for (size_t at = from; at < buffer.size(); at += BLOCK) {
        const size_t n = std::min(BLOCK, buffer.size() - at);
        // Once the block differs, the scan for the changed byte is sure to stop inside it, so it
        // needs no bound of its own.
        if (std::memcmp(buffer.data() + at, expected, n) == 0) continue;
        while (buffer[at] == canary) ++at;
        return at;
    }
    return buffer.size();
}

void note(std::string *problem, const std::string &text) {
    if (problem != nullptr && problem->empty()) *problem = text;
}

// Both counts go in as what is available and come back as what was used. Items are 2-byte units on
// the UCS side and single bytes on the other, hence the two unit sizes.
engine_run call_once(engine_fn engine, bool from_ucs, conv_context &context, const unsigned char *input,
                     size_t in_items, size_t room, unsigned char canary, std::string *problem) {
    const size_t in_unit = from_ucs ? 2 : 1, out_unit = from_ucs ? 1 : 2;
    exact_copy copy(input, in_items * in_unit);
    bytes buffer(room * out_unit + GUARD, canary);
    // The count starts at an odd value so that an engine which leaves it unwritten shows up in the
    // reported substitutions.
    size_t in_count = in_items, out_count = room, subst = 12345;
    engine_run run;
    run.result = engine(&context, in_items ? copy.data : EMPTY_INPUT, &in_count, room ? buffer.data() : nullptr,
                        &out_count, &subst);
    run.consumed = in_count;
    run.produced = out_count;
    run.substitutions = subst;
    run.shift_state = context.shift_state;
    if (in_count > in_items) note(problem, "consumed " + std::to_string(in_count) + " of " + std::to_string(in_items));
    // Room 0 is exempt: a measuring call reports the size needed, which may well exceed it.
    if (room != 0 && out_count > room)
        note(problem, "produced " + std::to_string(out_count) + " in a room of " + std::to_string(room));
    // Clamped so that a count that is too large still copies only from inside the buffer: room 3
    // to UCS with 5 reported gives 6 bytes, not 10.
    const size_t written = room ? std::min(out_count, room) * out_unit : 0;
    run.output.assign(buffer.begin(), buffer.begin() + static_cast<long>(written));
    // Covers unused room as well as the guard, so bytes written but not reported are found too.
    if (const size_t i = first_changed(buffer, written, canary); i < buffer.size())
        note(problem, "byte " + std::to_string(i) + " written beyond the " + std::to_string(written) +
                          " reported (room " + std::to_string(room) + ")");
    if (run.result == CONV_OK && in_count != in_items)
        note(problem, "CONV_OK with " + std::to_string(in_items - in_count) + " input items left");
    return run;
}

}  // namespace

namespace {
bool derived_on = true;
bool portable_on = false;
}  // namespace

bool use_derived_tables(bool on) {
    const bool before = derived_on;
    derived_on = on;
    return before;
}

bool use_portable_kernels(bool on) {
    const bool before = portable_on;
    portable_on = on;
    force_portable_kernels(on);
    return before;
}

std::vector<kernel_setting> kernel_settings() {
    std::vector<kernel_setting> settings{{"plain", false, true}, {"derived, portable", true, true}};
    // The AVX2 question is asked with forcing off, then the setting in force before is put back
    // from portable_on.
    force_portable_kernels(false);
    if (avx2_kernels()) settings.push_back({"derived, AVX2", true, false});
    force_portable_kernels(portable_on);
    return settings;
}

namespace {

// The trail bytes of a valid image, and no derived tables yet.
void take_checked_image(memory_table &table, bool valid) {
    table.valid = valid;
    table.node = table_node{nullptr, "memory", table.image.data(), 1, nullptr};
    if (valid) note_trail_bytes(&table.node);
    else std::memset(table.node.trail_bytes, 0, sizeof table.node.trail_bytes);
    // Kept outside the node because make_context rebuilds the node on each call and copies these
    // back in.
    std::memcpy(table.trail_bytes, table.node.trail_bytes, sizeof table.trail_bytes);
    // Tables derived from the previous image must not be attached to the new one.
    table.derived.reset();
    table.derived_done = false;
}

}  // namespace

void note_checked_image(memory_table &table) {
    table.checked_from = table.image;
    take_checked_image(table, true);
}

conv_context make_context(memory_table &table, const context_options &options) {
    // Compares contents, not addresses, so an image edited in place is checked again while an
    // unchanged one costs one comparison.
    if (table.checked_from != table.image) {
        table.checked_from = table.image;
        take_checked_image(table, check_table_image(table.image.data(), table.image.size()) == ST_OK);
    }
    // Rebuilt each time because image.data() can differ although the contents are equal, for
    // example after the table was copied.
    table.node = table_node{nullptr, "memory", table.image.data(), 1, nullptr};
    std::memcpy(table.node.trail_bytes, table.trail_bytes, sizeof table.trail_bytes);
    if (derived_on && table.image.size() >= HEADER_SIZE) {
        // Derived once per image, as the module does when a table enters its cache.
        if (!table.derived_done) {
            // An invalid image gets a null pointer, and derived_done is still set so that later
            // contexts don't try again.
            table.derived.reset(table.valid ? derive_engine_tables(table.image.data()) : nullptr, free_derived_tables);
            table.derived_done = true;
        }
        table.node.derived = table.derived.get();
    }
    conv_context context{};
    context.table = &table.node;
    // An image shorter than its header has no type to read, so the type is 0.
    context.table_type = table.image.size() >= HEADER_SIZE ? dadeze::table_type(table.image.data()) : 0;
    context.map_irv = options.map_irv;
    context.subst_mode = options.subst_mode;
    context.ucs_subst = UCS_SUBST;
    size_t n = std::min(options.subchar.size(), SUBCHAR_ROOM);
    std::copy_n(options.subchar.begin(), n, context.subchar);
    context.subchar_len = static_cast<uint32_t>(n);
    context.path_flag = options.path_flag;
    context.tilde_flag = options.tilde_flag;
    context.all_flag = options.all_flag;
    return context;
}

engine_run call_engine(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input, size_t room,
                       unsigned char canary, std::string *problem) {
    return call_once(engine, from_ucs, context, input.data(), input.size() / (from_ucs ? 2 : 1), room, canary, problem);
}

// Neither step list may be empty, since the index is taken modulo its size.
engine_run call_in_pieces(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input,
                          const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps,
                          std::string *problem) {
    const size_t in_unit = from_ucs ? 2 : 1;
    const size_t total = input.size() / in_unit;
    size_t next_in = 0, next_out = 0;
    // At least 1, as an empty window could never advance and a room of 0 would turn the call into
    // a measuring one.
    auto in_step = [&] { return std::max<size_t>(1, in_steps[next_in++ % in_steps.size()]); };
    auto out_step = [&] { return std::max<size_t>(1, out_steps[next_out++ % out_steps.size()]); };
    engine_run all;
    size_t pos = 0, window = in_step(), room = out_step();
    // At least one call, so that empty input is converted as one call converts it.
    do {
        const size_t end = std::min(total, pos + window);
        engine_run run =
            call_once(engine, from_ucs, context, input.data() + pos * in_unit, end - pos, room, SENTINEL, problem);
        pos += run.consumed;
        all.consumed += run.consumed;
        all.produced += run.produced;
        all.substitutions += run.substitutions;
        all.output.insert(all.output.end(), run.output.begin(), run.output.end());
        all.result = run.result;
        if (run.result == CONV_OK) {
            window = in_step();
            room = out_step();
        } else if (run.result == CONV_E2BIG) {
            ++all.e2big_stops;
            // Not even one character fitted: that character needs more room than this step.
            room = (run.consumed == 0 && run.produced == 0) ? room * 2 : out_step();
            window = in_step();
            // Bounds the doubling: from room 1, the 21st stop in a row without progress gives
            // 2097152 and ends the loop.
            if (room > (size_t{1} << 20)) {
                note(problem, "E2BIG with no progress even with a room of a million");
                break;
            }
        } else if (run.result == CONV_EINVAL && end < total) {
            // With bytes 82 A0 and steps of 1, the first call sees only 82 and consumes nothing;
            // the window becomes 1 + 1 and the next call sees the pair. The room stays as it was.
            window = (end - pos) + in_step();  // the rest of the character comes with the next piece
        } else {
            // Also reached by CONV_EINVAL at the end of the input; all.result keeps the code that
            // ended the run.
            break;
        }
    } while (pos < total);
    all.shift_state = context.shift_state;
    return all;
}

engine_run run_engine(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input, size_t room) {
    std::string problem;
    engine_run run = call_engine(engine, from_ucs, context, input, room, SENTINEL, &problem);
    // EXPECT rather than ASSERT, so the run is still returned and the caller's own checks go on.
    EXPECT_EQ(problem, "") << "one call with room " << room;
    return run;
}

engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input, size_t in_step,
                        size_t out_step) {
    return run_in_steps(engine, from_ucs, context, input, std::vector<size_t>{in_step}, std::vector<size_t>{out_step});
}

engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input,
                        const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps) {
    std::string problem;
    engine_run run = call_in_pieces(engine, from_ucs, context, input, in_steps, out_steps, &problem);
    EXPECT_EQ(problem, "") << "in pieces";
    return run;
}

std::vector<unsigned char> units_to_bytes(const std::vector<uint16_t> &units) {
    std::vector<unsigned char> bytes(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) store_unit(bytes.data() + 2 * i, units[i]);
    return bytes;
}

std::vector<uint16_t> bytes_to_units(const std::vector<unsigned char> &bytes) {
    std::vector<uint16_t> units(bytes.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) units[i] = load_unit(bytes.data() + 2 * i);
    return units;
}

std::string hex(const std::vector<unsigned char> &bytes) { return build::hex_text(bytes, " "); }

}  // namespace dadeze::testing
