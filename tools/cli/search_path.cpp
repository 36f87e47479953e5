/*
 * Finds table files by name along a list of directories and reads just enough of a file to tell
 * its type. Each search element leads to one table directory, where a name is tried first as a
 * file and then as a key of the alias list. Lookups keep no state: the environment and the alias
 * lists are read again on each call. The header check stands apart from the lookup, so a located
 * path is known to be a regular file but not yet a valid table.
 */
#include "cli/search_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tables/table_format.h"

namespace dadeze::cli {

namespace {

bool is_regular_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Bytes 0 to 32 and 127 to 255 separate tokens, so a token holds printable ASCII only, and a
// non-ASCII character inside a name splits it.
bool separator(unsigned char b) { return b <= 32 || b >= 127; }

}  // namespace

std::vector<std::string> search_elements() {
    const std::string default_dir = DADEZE_DEFAULT_TABLE_DIR;
    const char *env = std::getenv("LOCPATH");
    std::vector<std::string> elements;
    if (env == nullptr || *env == '\0' || default_dir == env) {
        elements.push_back(default_dir);
        return elements;
    }
    std::string text = env;
    // One trailing ";" is dropped before splitting: `a;;b;` gives a, `.`, b and then the default
    // directory, while `;` alone gives `.` and the default. The text is not empty here, as back()
    // requires.
    if (text.back() == ';') text.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = text.find(';', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        elements.push_back(piece.empty() ? "." : piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    elements.push_back(default_dir);
    return elements;
}

std::string table_directory(const std::string &element) {
    if (!element.empty() && element.back() == '/') return element + "zoruconvTab";
    return element + "/zoruconvTab";
}

// Pairs are read as a stream of tokens with no need for one pair per line: `A B C D` gives A=B and
// C=D. A token that starts with ";" ends the whole list, not just its line.
std::vector<alias_pair> parse_alias_text(std::string_view text) {
    std::vector<alias_pair> pairs;
    size_t pos = 0;
    const size_t end = text.size();
    // Moves to the next token; false at the end of the data or at ";". *newline notes a line feed.
    auto skip_to_token = [&](bool *newline) {
        if (pos >= end || text[pos] == ';') return false;
        while (true) {
            while (pos < end && separator(static_cast<unsigned char>(text[pos]))) {
                if (text[pos] == '\n') *newline = true;
                ++pos;
            }
            if (pos >= end) return false;
            // "#" opens a comment only where a token would start; inside a token, as in `A#B`, it
            // is an ordinary character. The skip stops on the line feed itself, so that the next
            // round records it in *newline.
            if (text[pos] == '#') {
                while (pos < end && text[pos] != '\n') ++pos;
                if (pos >= end) return false;
                continue;
            }
            return text[pos] != ';';
        }
    };
    auto read_token = [&] {
        size_t start = pos;
        while (pos < end && !separator(static_cast<unsigned char>(text[pos]))) ++pos;
        std::string token(text.substr(start, pos - start));
        if (pos < end) ++pos;
        return token;
    };
    bool newline = false;
    if (!skip_to_token(&newline)) return pairs;
    std::string key = read_token();
    while (true) {
        newline = false;
        if (!skip_to_token(&newline)) break;
        // A line feed found before the value drops the pending key, and the token after it becomes
        // the new key: with `A `, a line feed and `B C`, only B=C is stored.
        if (newline) {
            key = read_token();
            continue;
        }
        pairs.push_back({key, read_token()});
        newline = false;
        if (!skip_to_token(&newline)) break;
        key = read_token();
    }
    return pairs;
}

bool read_whole_file(const std::string &path, std::string *out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat check below
    // then turns such a file away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out->clear();
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // *out may hold the part read before the failure, so callers must not use it after
            // false.
            return false;
        }
        if (n == 0) break;
        out->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

std::optional<unsigned> table_file_type(const std::string &path, std::string *reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    unsigned char header[HEADER_SIZE];
    size_t got = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *reason = "not a regular file";
        return std::nullopt;
    }
    while (got < sizeof header) {
        ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header) {
        *reason = "shorter than a table header";
        return std::nullopt;
    }
    // The checks run from general to specific: the version and the size are interpreted only once
    // the magic matches, so the reason names the first thing that differs.
    if (read_u16(header + OFF_TABLE_MAGIC) != TABLE_MAGIC) {
        *reason = "no table magic";
        return std::nullopt;
    }
    if (read_u16(header + OFF_FORMAT_VERSION) != FORMAT_VERSION) {
        *reason = "unknown format version " + std::to_string(read_u16(header + OFF_FORMAT_VERSION));
        return std::nullopt;
    }
    // The header must describe exactly the file's length, so both a truncated file and one with
    // extra bytes at its end are turned away.
    if (image_size(header) != static_cast<uint64_t>(st.st_size)) {
        *reason = "image size does not match the file";
        return std::nullopt;
    }
    unsigned type = table_type(header);
    if (type < TABLE_SBCS || type > TABLE_SOSI) {
        *reason = "unknown table type " + std::to_string(type);
        return std::nullopt;
    }
    return type;
}

const char *table_type_name(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return "single-byte";
    case TABLE_DBCS: return "double-byte";
    case TABLE_MBCS: return "multi-byte";
    case TABLE_SOSI: return "stateful (SO/SI)";
    default: return "unknown";
    }
}

std::string locate_table(const std::string &name) {
    // A name with a path or drive character is never joined to a directory, but it can still match
    // as an alias key.
    const bool joinable = name.find_first_of("/\\:") == std::string::npos && !name.empty();
    for (const std::string &element : search_elements()) {
        const std::string dir = table_directory(element);
        if (joinable && is_regular_file(dir + "/" + name)) return dir + "/" + name;
        std::string text;
        if (!read_whole_file(dir + "/dadeze.lst", &text)) continue;
        for (const alias_pair &pair : parse_alias_text(text)) {
            if (pair.key == name) {
                if (is_regular_file(dir + "/" + pair.value)) return dir + "/" + pair.value;
                // The first entry with this key decides for this directory. If its file is
                // missing, later entries with the same key are not tried and the search moves on
                // to the next element.
                break;
            }
        }
    }
    return {};
}

}  // namespace dadeze::cli
