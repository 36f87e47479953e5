// dadeze convert: the output buffer and the progress bar.
#include "cli/convert_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace dadeze::cli {

namespace {

// Moves converted bytes from a sink's buffer to its descriptor, or keeps them in memory, and
// reports messages and progress on the side. A write may take only part of the data or be
// interrupted by a signal, so it is repeated until all is out; a real error is printed, marks the
// sink failed and returns false through flush_sink and write_through.
bool write_all(output_sink *s, const unsigned char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(s->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "dadeze convert: cannot write %s: %s\n", s->name.c_str(), std::strerror(errno));
            s->failed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool flush_sink(output_sink *s) {
    if (s->in_memory) {
        s->written = s->used;
        // The bytes stay in the buffer, so it has to grow: with 600 of 1000 used, the 400 free are
        // less than half and it becomes 2000. Pointers into it are then invalid.
        if (s->buffer.size() - s->used < s->buffer.size() / 2) s->buffer.resize(2 * s->buffer.size());
        return true;
    }
    if (!write_all(s, s->buffer.data(), s->used)) return false;
    s->used = 0;
    return true;
}

bool write_through(output_sink *s, const unsigned char *data, size_t size) {
    // Flushing first keeps the order: bytes already buffered go before data.
    return flush_sink(s) && write_all(s, data, size);
}

void report(output_sink *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (s == nullptr || s->messages == nullptr) {
        std::vfprintf(stderr, format, args);
    } else {
        va_list again;
        // Measuring uses up an argument list, so it gets a copy and args stays fresh for the real
        // formatting.
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n > 0) {
            const size_t before = s->messages->size();
            // The extra byte is for vsnprintf's terminator and is cut off again below.
            s->messages->resize(before + static_cast<size_t>(n) + 1);
            std::vsnprintf(s->messages->data() + before, static_cast<size_t>(n) + 1, format, args);
            s->messages->resize(before + static_cast<size_t>(n));
        }
    }
    va_end(args);
}

void draw_progress(progress_bar *p, bool final) {
    if (!p->enabled) return;
    auto now = std::chrono::steady_clock::now();
    if (!final) {
        // An automatic bar stays hidden for the first second; a final call draws only if a bar was
        // shown.
        if (p->automatic && !p->shown && now - p->start < std::chrono::seconds(1)) return;
        if (p->shown && now - p->last < std::chrono::milliseconds(100)) return;
    } else if (!p->shown) {
        return;
    }
    p->last = now;
    p->shown = true;
    const double mib = static_cast<double>(p->done) / (1024.0 * 1024.0);
    if (p->total > 0) {
        const unsigned percent = static_cast<unsigned>(std::min<uint64_t>(100, p->done * 100 / p->total));
        char bar[31];
        for (unsigned i = 0; i < 30; ++i) bar[i] = i < percent * 30 / 100 ? '#' : '.';
        bar[30] = '\0';
        std::fprintf(stderr, "\r[%s] %3u%% %.1f of %.1f MiB", bar, percent, mib,
                     static_cast<double>(p->total) / (1024.0 * 1024.0));
    } else {
        std::fprintf(stderr, "\r%.1f MiB", mib);
    }
    if (final) std::fputs("\n", stderr);
    std::fflush(stderr);
}

}  // namespace dadeze::cli
