// dadeze convert with records: --records reads the input as mainframe records and writes one line
// per record; --to-records writes a record per line of the input. Each record is converted on its
// own, from the initial state, and closed at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/convert_output.h"
#include "cli/convert_sides.h"
#include "cli/records.h"

namespace dadeze::cli {

struct input_source;

// --records: converts the records of one file, each on its own, each written as one line (the
// line end U+000A through the output side). Errors name the record and its file offset.
bool convert_record_file(converter_pair *c, const input_source &src, output_sink *sink, progress_bar *progress);
// One record of a file as --records converts it: on its own, then a line end. `label` names it.
bool convert_record(converter_pair *c, const unsigned char *data, size_t size, const std::string &label,
                    output_sink *sink, progress_bar *progress);
// How messages name a record: "FILE record N (file offset X)".
std::string record_label(const std::string &file, uint64_t number, uint64_t offset);

// --to-records: the decoded text of the inputs, gathered into lines and written as records.
struct line_records;
// Ready to take lines; nullptr after saying why (the output has no space byte to pad with).
line_records *start_line_records(converter_pair *c, output_sink *sink);
void end_line_records(line_records *lines);
// Which input the lines come from, for messages; line numbers start again at 1.
void name_line_source(line_records *lines, const std::string &name);
// Decoded units; `substitutes` marks the substitute of refused input (counted where it was made).
bool take_line_units(line_records *lines, const uint16_t *units, size_t count, bool substitutes);
// The end of an input: a last line without its line end is a record too.
bool end_line_units(line_records *lines);
// Lines cut to fit their record (--cut-long).
size_t lines_cut(const line_records *lines);
// The lines of the current input and the records written so far, and the lines cut: --jobs counts
// them per piece and adds them up.
struct line_position {
    uint64_t line = 0, record = 0;
    size_t cut = 0;
};
line_position lines_taken(const line_records *lines);
void set_lines_taken(line_records *lines, const line_position &at);

}  // namespace dadeze::cli
