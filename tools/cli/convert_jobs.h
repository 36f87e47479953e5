// dadeze convert --jobs: one large file converted in pieces on several threads and written in
// order. A file is cut only where the conversion of the whole file is in its initial state and a
// piece boundary cannot change any result, so the output, the counts and the first error are
// those of one piece.
#pragma once

#include <memory>
#include <string>

#include "cli/convert_output.h"
#include "cli/convert_sides.h"
#include "cli/convert_stream.h"

namespace dadeze::cli {

// The cores this process may run on (its affinity mask), at least 1.
unsigned available_cores();

// A file smaller than this is converted in one piece.
constexpr uint64_t MIN_CUT_FILE = uint64_t{4} << 20;

enum class piece_result { not_cut, converted, failed };

// The workers of a run: each its own pair of the run's sides (the loaded module is shared), opened
// at the first file that is cut.
class piece_converter {
  public:
    // `c`: the run's pair, open; `jobs` > 1 workers.
    piece_converter(converter_pair *c, unsigned jobs);
    ~piece_converter();
    piece_converter(const piece_converter &) = delete;
    piece_converter &operator=(const piece_converter &) = delete;

    // Converts one file in pieces, writing them to `sink` in order: converted, or failed after
    // the first failure's message (nothing after it written), counts added to the run's pair.
    // not_cut with the reason in *why when the file cannot be cut; then nothing was done.
    piece_result convert(const input_source &src, output_sink *sink, progress_bar *progress, std::string *why);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace dadeze::cli
