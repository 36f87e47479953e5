// dadeze convert's output buffer and progress bar.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dadeze::cli {

struct output_sink {
    int fd = 1;
    std::string name = "standard output";
    std::vector<unsigned char> buffer;
    size_t used = 0;
    bool failed = false;
    // A piece of --jobs: the buffer grows instead of being written, `written` bytes of it count as
    // written, and the messages wait until it is known whether the piece's failure is the first
    // one (convert_jobs.h).
    bool in_memory = false;
    size_t written = 0;
    std::string *messages = nullptr;
};

// Writes out what the sink holds; false after saying why.
bool flush_sink(output_sink *s);
// Writes out what the sink holds, then `size` bytes of `data`; false after saying why.
bool write_through(output_sink *s, const unsigned char *data, size_t size);
// A message of the conversion: to standard error, or held with a piece's output.
void report(output_sink *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

struct progress_bar {
    bool enabled = false;
    bool automatic = false;  // appears only once the conversion has taken a while
    bool shown = false;
    uint64_t total = 0;  // 0 when unknown
    uint64_t done = 0;
    std::chrono::steady_clock::time_point start, last;
};

// Draws the bar on standard error, at most every 100 ms (final: once more, with a line end).
void draw_progress(progress_bar *p, bool final);

}  // namespace dadeze::cli
