/*
 * Parses a record format, splits a descriptor's bytes into records and frames data as records.
 * record_reader keeps one buffer in which start_ and end_ bound the unread bytes and consumed_ is
 * the file offset of start_. next picks the framing and handles block descriptors, next_rdw takes
 * one variable-length record, and both get their bytes through fill and report through fail. The
 * caller repeats next until it returns 0 or -1, using each record before asking for the next.
 */
#include "cli/records.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dadeze::cli {

std::optional<record_format> parse_record_format(const std::string &text, std::string *error) {
    record_format f;
    const size_t colon = text.find(':');
    // Without a colon the count is npos and the whole text is the kind.
    const std::string kind = text.substr(0, colon);
    if (kind == "rdw" || kind == "v") {
        f.kind = record_kind::rdw;
    } else if (kind == "bdw" || kind == "vb") {
        f.kind = record_kind::bdw;
    } else if (kind == "fixed" || kind == "f" || kind == "fb") {
        f.kind = record_kind::fixed;
        const std::string length = colon == std::string::npos ? std::string() : text.substr(colon + 1);
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = length.empty() ? 0 : std::strtoull(length.c_str(), &end, 10);
        // strtoull alone would accept " 80", "+80" or "-1", so the text must be digits only; errno
        // catches values too large for the type. An empty length is tested first because `end` is
        // still null then.
        if (length.empty() || *end != '\0' || errno != 0 || n == 0 || n > MAX_FIXED_RECORD ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            *error = "'" + text + "': fixed records need their length, fixed:LRECL with LRECL from 1 to " +
                     std::to_string(MAX_FIXED_RECORD);
            return std::nullopt;
        }
        f.length = static_cast<size_t>(n);
        return f;
    } else {
        *error = "'" + text + "': records are fixed:LRECL, rdw or bdw";
        return std::nullopt;
    }
    // Even an empty length is refused here: "rdw:" fails like "rdw:80".
    if (colon != std::string::npos) {
        *error = "'" + text + "': " + kind + " records take no length";
        return std::nullopt;
    }
    return f;
}

// May move or reallocate the buffer, so pointers into it do not survive a call. On failure the
// bytes that did arrive stay between start_ and end_, where the callers count them for their
// messages.
bool record_reader::fill(size_t need) {
    if (end_ - start_ >= need) return true;
    // Moving the unread bytes to the front makes start_ 0, which is why the loop below can compare
    // end_ with `need` directly.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A 16-bit RDW length and the longest fixed record that parse_record_format accepts both fit
    // in 1 MiB, so the buffer need not grow for them.
    const size_t want = need > (size_t{1} << 20) ? need : (size_t{1} << 20);
    if (buffer_.size() < want) buffer_.resize(want);
    while (end_ < need) {
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            read_error_ = std::strerror(errno);
            return false;
        }
        if (n == 0) return false;
        end_ += static_cast<size_t>(n);
    }
    return true;
}

// number_ counts the records already returned, so the failing one is number_ + 1. A read error
// replaces `what`, since the missing bytes then say nothing about the file's framing.
int record_reader::fail(std::string *error, const std::string &what) {
    *error = read_error_.empty() ? "record " + std::to_string(number_ + 1) + " at file offset " +
                                       std::to_string(consumed_) + ": " + what
                                 : "cannot read: " + read_error_;
    return -1;
}

int record_reader::next_rdw(const unsigned char **data, size_t *size, uint64_t *offset, std::string *error,
                            bool in_block) {
    const size_t have = end_ - start_;
    if (!fill(4)) {
        // The end of the file is a normal end only between records, with no bytes over and no
        // block still open.
        if (end_ - start_ == 0 && read_error_.empty() && !in_block) return 0;
        return fail(error, "the file ends inside its RDW (" + std::to_string(have) + " of 4 bytes)");
    }
    // This pointer holds only until fill(length) below; *data is therefore taken anew from start_.
    const unsigned char *rdw = buffer_.data() + start_;
    // Bytes 00 54 give 84: the RDW itself and 80 bytes of data. A length of 4 is a valid empty
    // record.
    const size_t length = size_t{rdw[0]} << 8 | rdw[1];
    if (length < 4) return fail(error, "its RDW gives a length of " + std::to_string(length) + ", less than 4");
    if (rdw[2] != 0 || rdw[3] != 0)
        return fail(error, "its RDW has the segment bytes " + std::to_string(rdw[2]) + " " + std::to_string(rdw[3]) +
                               " (spanned records are not read; they must be 0 0)");
    if (in_block && length > block_left_)
        return fail(error, "its RDW length " + std::to_string(length) +
                               " runs past its block (the BDW at file offset " + std::to_string(block_offset_) +
                               " leaves " + std::to_string(block_left_) + " bytes)");
    if (!fill(length))
        return fail(error, "its RDW length " + std::to_string(length) + " reaches beyond the end of the file (" +
                               std::to_string(end_ - start_) + " bytes left)");
    // Counters move only after every check has passed, so an error names the start of the record
    // that failed.
    ++number_;
    *data = buffer_.data() + start_ + 4;
    *size = length - 4;
    *offset = consumed_ + 4;
    start_ += length;
    consumed_ += length;
    if (in_block) block_left_ -= length;
    return 1;
}

int record_reader::next(const unsigned char **data, size_t *size, uint64_t *offset, std::string *error) {
    if (format_.kind == record_kind::fixed) {
        if (!fill(format_.length)) {
            if (end_ - start_ == 0 && read_error_.empty()) return 0;
            return fail(error, "the last record is short: " + std::to_string(end_ - start_) + " of " +
                                   std::to_string(format_.length) + " bytes");
        }
        ++number_;
        *data = buffer_.data() + start_;
        *size = format_.length;
        *offset = consumed_;
        start_ += format_.length;
        consumed_ += format_.length;
        return 1;
    }
    if (format_.kind == record_kind::rdw) return next_rdw(data, size, offset, error, false);
    // A loop, because a BDW length of 4 describes an empty block, which is skipped for the next
    // BDW.
    while (block_left_ == 0) {
        const size_t have = end_ - start_;
        if (!fill(4)) {
            if (have == 0 && read_error_.empty()) return 0;
            return fail(error, "the file ends inside a BDW (" + std::to_string(have) + " of 4 bytes)");
        }
        const unsigned char *bdw = buffer_.data() + start_;
        uint64_t length;
        // With the first bit set all four bytes count: 80 01 00 00 is a block of 65536 bytes.
        if (bdw[0] & 0x80) {
            length = uint64_t{bdw[0] & 0x7Fu} << 24 | uint64_t{bdw[1]} << 16 | uint64_t{bdw[2]} << 8 | bdw[3];
        } else {
            length = uint64_t{bdw[0]} << 8 | bdw[1];
            if (bdw[2] != 0 || bdw[3] != 0) return fail(error, "its BDW has non-zero bytes 3 and 4");
        }
        if (length < 4)
            return fail(error, "its BDW gives a block length of " + std::to_string(length) + ", less than 4");
        block_offset_ = consumed_;
        block_left_ = length - 4;
        start_ += 4;
        consumed_ += 4;
    }
    // One to three leftover bytes cannot hold an RDW, so the block length contradicts the records
    // in it.
    if (block_left_ < 4)
        return fail(error, "the block at file offset " + std::to_string(block_offset_) +
                               " disagrees with its records: " + std::to_string(block_left_) + " bytes left over");
    return next_rdw(data, size, offset, error, true);
}

size_t record_capacity(const record_format &format) {
    return format.kind == record_kind::fixed ? format.length : MAX_RDW_RECORD - 4;
}

// Appends to *out, and leaves it untouched when it returns false. Five bytes in a fixed format of
// 80 are followed by 75 pad bytes. For bdw only the RDW is written; no block descriptor is added
// here.
bool frame_record(const record_format &format, const unsigned char *data, size_t size, unsigned char pad,
                  std::vector<unsigned char> *out) {
    if (size > record_capacity(format)) return false;
    if (format.kind == record_kind::fixed) {
        out->insert(out->end(), data, data + size);
        out->insert(out->end(), format.length - size, pad);
        return true;
    }
    // The capacity check keeps this at 32760 or less, so two bytes hold it: 80 bytes of data give
    // 84, written 00 54.
    const size_t length = size + 4;
    const unsigned char rdw[4] = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 0, 0};
    out->insert(out->end(), rdw, rdw + 4);
    out->insert(out->end(), data, data + size);
    return true;
}

}  // namespace dadeze::cli
