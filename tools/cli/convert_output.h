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
};

// Writes out what the sink holds; false after saying why.
bool flush_sink(output_sink *s);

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
