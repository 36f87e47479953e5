// Drives engines directly on a built image, without the file system: contexts over an image in
// memory, and the one engine driver (one call, or all of an input in pieces as a host converts
// it) that the engine tests, the model test and the conversion invariants share. Every call
// checks the exit conditions that hold for any engine: counts within bounds, nothing written
// beyond the reported output (nor anything in counting mode), and CONV_OK only with all input
// consumed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/derived_tables.h"
#include "engines/engine.h"

namespace dadeze::testing {

// A context over an image held by the caller (the image must outlive it). A valid image gets its
// trail bytes and its derived engine tables, as the table cache gives them, unless
// use_derived_tables(false) (which leaves the trail bytes).
struct memory_table {
    std::vector<unsigned char> image;
    table_node node{};
    // What the load checks said of the image in checked_from, and what follows from it: worked
    // out once per image, as the table cache does (one comparison per context spots a change).
    std::vector<unsigned char> checked_from;
    bool valid = false;
    uint32_t trail_bytes[8] = {};  // the node's trail bytes of a valid image
    bool derived_done = false;     // derived is the image's (derived on first use)
    std::shared_ptr<const derived_tables> derived;
};
// For a caller that has just run the load checks on table.image and seen ST_OK: make_context then
// takes the image as checked instead of checking it again.
void note_checked_image(memory_table &table);

// Whether make_context attaches derived tables (on at start), and which run paths the engines
// take: forced portable, or AVX2 where the processor has it. Both return the previous setting.
bool use_derived_tables(bool on);
bool use_portable_kernels(bool on);
// The kernel settings a test runs under: the plain engines, then derived tables with the
// portable runs, then with AVX2 (where the processor has it).
struct kernel_setting {
    const char *name;
    bool derived;
    bool portable;
};
std::vector<kernel_setting> kernel_settings();
// Applies a setting until it goes out of scope.
struct scoped_kernels {
    bool derived_before, portable_before;
    explicit scoped_kernels(const kernel_setting &setting)
        : derived_before(use_derived_tables(setting.derived)),
          portable_before(use_portable_kernels(setting.portable)) {}
    ~scoped_kernels() {
        use_derived_tables(derived_before);
        use_portable_kernels(portable_before);
    }
    scoped_kernels(const scoped_kernels &) = delete;
    scoped_kernels &operator=(const scoped_kernels &) = delete;
};

// Options of a test context; defaults match an open without modifiers.
struct context_options {
    uint32_t subst_mode = SUB_FROM_UCS;
    std::vector<unsigned char> subchar{0x3F};  // up to SUBCHAR_ROOM bytes are used
    uint32_t map_irv = 0;
    uint32_t path_flag = 0;
    uint32_t tilde_flag = 0;
    uint32_t all_flag = 0;
};

// Points the node at the image and fills a context for it (table_type from the image).
conv_context make_context(memory_table &table, const context_options &options = {});

struct engine_run {
    int result = CONV_OK;
    size_t consumed = 0;                // input units (from UCS) or bytes (to UCS)
    size_t produced = 0;                // output bytes (from UCS) or units (to UCS)
    size_t substitutions = 0;           // in pieces: summed over the calls
    size_t e2big_stops = 0;             // calls that ended in CONV_E2BIG (in pieces)
    uint32_t shift_state = 0;           // of the context after the (last) call
    std::vector<unsigned char> output;  // bytes as written (to UCS: host-order units)
};

// The driver itself, without gtest (the fuzz targets call it too). A broken exit condition is
// described in *problem (the first one only; problem may be null).
//
// One call with `room` output items (0 is counting mode) into an output pre-filled with `canary`;
// the input is an exact-size heap copy, so that a read past it is caught by the sanitizers.
engine_run call_engine(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                       size_t room, unsigned char canary, std::string *problem);
// All of `input` as a host converts it: each call gets the next input piece and output room from
// the step lists (used in turn, cycling; a step of 0 counts as 1). CONV_E2BIG starts a new output
// (with twice the room when not even one character fitted), CONV_EINVAL carries the incomplete
// tail into the next piece (or ends when no input is left), any other error ends. At least one
// call is made; the shift state carries over in the context. Outputs are joined, counts summed.
engine_run call_in_pieces(engine_fn engine, bool from_ucs, conv_context &context,
                          const std::vector<unsigned char> &input, const std::vector<size_t> &in_steps,
                          const std::vector<size_t> &out_steps, std::string *problem);

// The same for gtest: a broken exit condition fails the calling test.
engine_run run_engine(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                      size_t room);
// Pieces of at most `in_step` input items and `out_step` output items, or from step lists.
engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                        size_t in_step, size_t out_step);
engine_run run_in_steps(engine_fn engine, bool from_ucs, conv_context &context, const std::vector<unsigned char> &input,
                        const std::vector<size_t> &in_steps, const std::vector<size_t> &out_steps);

// UCS-2 units as host-order bytes, and back.
std::vector<unsigned char> units_to_bytes(const std::vector<uint16_t> &units);
std::vector<uint16_t> bytes_to_units(const std::vector<unsigned char> &bytes);
// "41 42 8140" style hex text of bytes, for failure messages.
std::string hex(const std::vector<unsigned char> &bytes);

}  // namespace dadeze::testing
