// Drives engines directly on a built image, without the file system: contexts over an image in
// memory, one-call and stepped conversion, and the exit-condition checks every engine must meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/engine.h"

namespace dadeze::testing {

// A context over an image held by the caller (the image must outlive it).
struct memory_table {
    std::vector<unsigned char> image;
    table_node node{};
};

// Options of a test context; defaults match an open without modifiers.
struct context_options {
    uint32_t subst_mode = SUB_FROM_UCS;
    std::vector<unsigned char> subchar{0x3F};
    uint32_t map_irv = 0;
    uint32_t path_flag = 0;
    uint32_t tilde_flag = 0;
    uint32_t all_flag = 0;
};

// Points the node at the image and fills a context for it (table_type from the image).
conv_context make_context(memory_table &table, const context_options &options = {});

struct engine_run {
    int result = CONV_OK;
    size_t consumed = 0;       // input units (from UCS) or bytes (to UCS)
    size_t produced = 0;       // output bytes (from UCS) or units (to UCS)
    size_t substitutions = 0;
    std::vector<unsigned char> output;  // bytes as written (to UCS: host-order units)
};

// One engine call with `room` (bytes from UCS, units to UCS; 0 is counting mode). The output
// buffer is pre-filled with a sentinel and the byte after the room is checked: writing past the
// room or in counting mode fails the test. Checks the exit conditions (counts within bounds).
engine_run run_engine(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                      size_t room);

// Converts all of `input` in calls of at most `in_step` input items and `out_step` output items,
// as a host would: E2BIG empties the output, CONV_EINVAL carries the incomplete tail into the next
// piece (or ends when no input is left), CONV_EILSEQ ends the conversion. Returns the whole output
// and the last result; substitutions are summed.
engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context,
                        const std::vector<unsigned char> &input, size_t in_step, size_t out_step);

// UCS-2 units as host-order bytes, and back.
std::vector<unsigned char> units_to_bytes(const std::vector<uint16_t> &units);
std::vector<uint16_t> bytes_to_units(const std::vector<unsigned char> &bytes);
// "41 42 8140" style hex text of bytes, for failure messages.
std::string hex(const std::vector<unsigned char> &bytes);

}  // namespace dadeze::testing
