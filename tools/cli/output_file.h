// Where the tool writes a file that the user names with -o. A regular file (or a name not yet
// taken) is written beside its final place under a temporary name and renamed over it when
// complete, so that nothing half-written is ever found there; a symbolic link is followed, and
// the file it leads to is replaced in its own directory, the link left as it is. A FIFO or a
// character device (a pipe, /dev/null, a terminal) is written directly, never replaced. A
// directory, a block device or a socket is refused.
#pragma once

#include <string>
#include <vector>

namespace dadeze::cli {

struct output_file {
    int fd = -1;
    std::string name;       // as the user gave it, for messages
    std::string target;     // the file that is replaced (links followed)
    std::string temporary;  // empty when written directly
};

// Opens the output. false with "NAME: reason" in *error.
bool open_output_file(const std::string &name, output_file *out, std::string *error);
// Puts a complete output in place (the rename) and closes it. false with a message; the
// temporary file is removed then, and the target left as it was.
bool commit_output_file(output_file *out, std::string *error);
// Gives up the output: the temporary file is removed, the target left as it was.
void discard_output_file(output_file *out);

// Writes all of `data` to the named output: open, write, commit.
bool write_output_file(const std::string &name, const std::vector<unsigned char> &data, std::string *error);

}  // namespace dadeze::cli
