// dadeze convert's stream loop: one file through the two sides, read in chunks, decoded in batches,
// with what the input side refuses handled as -s, -c and --replacement say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/convert_output.h"
#include "cli/convert_sides.h"

namespace dadeze::cli {

constexpr size_t BATCH_UNITS = size_t{1} << 15;
constexpr size_t MIN_CONVERSION_BUFFER = 64;  // one character of any table, with its shift bytes
constexpr size_t MAX_CARRY = 64;              // room for an incomplete character between chunks

struct input_source {
    int fd = 0;
    std::string name;
};

// Converts one file. true on success; false after printing why. `offset`: the file's read position,
// where its conversion starts from the initial state (--jobs: the rest of a file from a cut).
bool convert_file(converter_pair *c, const input_source &src, output_sink *sink, progress_bar *progress,
                  uint64_t offset = 0);
// Converts input held in memory (a record) as an input of its own: from the initial state, closed
// at its end; `label` names it in messages, and offsets are counted from its start.
bool convert_held_input(converter_pair *c, const unsigned char *data, size_t size, const std::string &label,
                        output_sink *sink, progress_bar *progress);
// Converts a piece of a file held in memory (--jobs): from the initial state, as the file's bytes
// from `offset` on, so that messages name file offsets; `last`: the piece ends the file.
bool convert_file_piece(converter_pair *c, const unsigned char *data, size_t size, uint64_t offset, bool last,
                        const std::string &label, output_sink *sink, progress_bar *progress);

}  // namespace dadeze::cli
