/*
 * Writes output files so that a regular target changes only by a final rename. open_output_file
 * resolves links and chooses between direct writing and a temporary file, and records the choice
 * in output_file::temporary, which commit_output_file and discard_output_file go by. After a
 * successful open the caller writes to fd and then calls one of those two. write_output_file runs
 * the whole sequence for data already in memory.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/regular_file.h"

namespace dadeze::cli {

namespace {

// "out" gives ".", "/out" gives "/" and "a/b" gives "a", so a slash and a file name can be
// appended to the result.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows symbolic links from `path` to the name that is not one (which may not exist). false
// when the chain is too long or a link cannot be read.
bool follow_links(const std::string &path, std::string *final_path, struct stat *st, bool *exists, std::string *error) {
    std::string current = path;
    // Hop 0 looks at the name itself, so a chain of 40 links still resolves and the 41st link ends
    // in ELOOP.
    for (int hops = 0; hops <= 40; ++hops) {
        if (::lstat(current.c_str(), st) != 0) {
            // A missing name is a valid result: it is a new file, or the place a dangling link
            // points to.
            if (errno != ENOENT) {
                *error = std::strerror(errno);
                return false;
            }
            *exists = false;
            *final_path = current;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            *final_path = current;
            return true;
        }
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer is taken as a link that did not fit.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
            *error = n < 0 ? std::strerror(errno) : "symbolic link too long";
            return false;
        }
        std::string next(buffer, static_cast<size_t>(n));
        // A relative link counts from the directory that holds it: /a/link pointing to ../b
        // becomes /a/../b.
        current = next[0] == '/' ? next : directory_of(current) + "/" + next;
    }
    *error = std::strerror(ELOOP);
    return false;
}

}  // namespace

bool open_output_file(const std::string &name, output_file *out, std::string *error) {
    *out = output_file{};
    out->name = name;
    struct stat st {};
    bool exists = false;
    std::string reason;
    if (!follow_links(name, &out->target, &st, &exists, &reason)) {
        *error = name + ": cannot follow the path: " + reason;
        return false;
    }
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // Written as it is; O_TRUNC does not apply to these, and nothing is renamed over them.
        out->fd = ::open(out->target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out->fd < 0) {
            *error = name + ": cannot open: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        *error = name + ": is " + host::file_kind(st.st_mode) + "; not written";
        return false;
    }
    // mkstemp makes the file private: the output gets the mode of the file it replaces, or the
    // mode any new file of the user gets.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 0777;
    } else {
        // umask can only be read by setting it, hence the second call that puts it back. A mask of
        // 022 gives a new file mode 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string target_dir = directory_of(out->target);
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is the base.
    const std::string base = out->target.substr(out->target.rfind('/') + 1);
    // The temporary file shares the target's directory because rename cannot cross file systems.
    out->temporary = target_dir + "/." + base + ".tmp-XXXXXX";
    // mkstemp replaces the X's in place, so `temporary` then holds the real name that commit and
    // discard use.
    out->fd = ::mkstemp(out->temporary.data());
    if (out->fd < 0) {
        *error = name + ": cannot create a file beside it: " + std::strerror(errno);
        out->temporary.clear();
        return false;
    }
    if (::fchmod(out->fd, mode) != 0) {
        *error = name + ": cannot set the mode: " + std::strerror(errno);
        discard_output_file(out);
        return false;
    }
    return true;
}

bool commit_output_file(output_file *out, std::string *error) {
    if (out->fd < 0) return true;
    if (out->temporary.empty()) {
        const int closed = ::close(out->fd);
        out->fd = -1;
        if (closed != 0) *error = out->name + ": cannot write: " + std::strerror(errno);
        return closed == 0;
    }
    // The data is synced before the rename, so the final name does not come to stand for contents
    // still unwritten.
    if (::fsync(out->fd) != 0 || ::close(out->fd) != 0) {
        *error = out->name + ": cannot write: " + std::strerror(errno);
        out->fd = -1;
        discard_output_file(out);
        return false;
    }
    out->fd = -1;
    if (std::rename(out->temporary.c_str(), out->target.c_str()) != 0) {
        *error = out->name + ": cannot rename the finished file into place: " + std::strerror(errno);
        discard_output_file(out);
        return false;
    }
    // With the name cleared, a later discard has nothing to unlink.
    out->temporary.clear();
    return true;
}

void discard_output_file(output_file *out) {
    if (out->fd >= 0) ::close(out->fd);
    out->fd = -1;
    if (!out->temporary.empty()) ::unlink(out->temporary.c_str());
    out->temporary.clear();
}

bool write_output_file(const std::string &name, const std::vector<unsigned char> &data, std::string *error) {
    output_file out;
    if (!open_output_file(name, &out, error)) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(out.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno and would loop forever if retried, so it is
        // reported as EIO.
        if (n <= 0) {
            *error = name + ": cannot write: " + std::strerror(n < 0 ? errno : EIO);
            discard_output_file(&out);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return commit_output_file(&out, error);
}

}  // namespace dadeze::cli
