#include "support/engine_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "table_builder/hex_text.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {
constexpr unsigned char SENTINEL = 0xA5;
constexpr size_t GUARD = 8;
}  // namespace

conv_context make_context(memory_table &table, const context_options &options) {
    table.node = table_node{nullptr, "memory", table.image.data(), 1};
    conv_context context{};
    context.table = &table.node;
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

engine_run run_engine(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                      size_t room) {
    const size_t in_unit = from_ucs ? 2 : 1;
    const size_t out_unit = from_ucs ? 1 : 2;
    const size_t in_items = input.size() / in_unit;
    std::vector<unsigned char> buffer(room * out_unit + GUARD, SENTINEL);
    // Exact-size input copy so that reading past it is caught by the sanitizers.
    std::vector<unsigned char> in_copy(input.begin(), input.begin() + static_cast<long>(in_items * in_unit));
    size_t in_count = in_items;
    size_t out_count = room;
    size_t subst = 12345;
    engine_run run;
    run.result = engine(&context, in_copy.empty() ? reinterpret_cast<const unsigned char *>("") : in_copy.data(),
                        &in_count, room == 0 ? nullptr : buffer.data(), &out_count, &subst);
    run.consumed = in_count;
    run.produced = out_count;
    run.substitutions = subst;
    EXPECT_LE(run.consumed, in_items) << "engine consumed more input than it was given";
    if (room != 0) {
        EXPECT_LE(run.produced, room) << "engine produced more than its room";
        run.output.assign(buffer.begin(), buffer.begin() + static_cast<long>(std::min(run.produced, room) * out_unit));
        for (size_t i = run.produced * out_unit; i < buffer.size(); ++i) {
            if (buffer[i] != SENTINEL) {
                ADD_FAILURE() << "engine wrote byte " << i << " beyond what it reported producing";
                break;
            }
        }
    } else {
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == SENTINEL; }));
    }
    if (run.result == CONV_OK) {
        EXPECT_EQ(run.consumed, in_items) << "CONV_OK with input left";
    }
    return run;
}

engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context,
                        const std::vector<unsigned char> &input, size_t in_step, size_t out_step) {
    const size_t in_unit = from_ucs ? 2 : 1;
    const size_t out_unit = from_ucs ? 1 : 2;
    const size_t total = input.size() / in_unit;
    engine_run all;
    size_t pos = 0;
    size_t window = in_step;
    size_t room = out_step;
    while (pos < total) {
        size_t end = std::min(total, pos + window);
        std::vector<unsigned char> piece(input.begin() + static_cast<long>(pos * in_unit),
                                         input.begin() + static_cast<long>(end * in_unit));
        engine_run run = run_engine(engine, from_ucs, context, piece, room);
        pos += run.consumed;
        all.consumed += run.consumed;
        all.produced += run.produced;
        all.substitutions += run.substitutions;
        all.output.insert(all.output.end(), run.output.begin(), run.output.end());
        all.result = run.result;
        if (run.result == CONV_OK) {
            window = in_step;
            room = out_step;
            continue;
        }
        if (run.result == CONV_E2BIG) {
            // A character larger than the room: give that one call more room, as a host would.
            room = (run.consumed == 0 && run.produced == 0) ? room * 2 : out_step;
            window = std::max(in_step, window);
            continue;
        }
        if (run.result == CONV_EINVAL && end < total) {
            window = (end - pos) + in_step;  // supply the rest of the character with the next piece
            continue;
        }
        break;
    }
    (void)out_unit;
    return all;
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
