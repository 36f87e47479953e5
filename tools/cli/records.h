// Mainframe record framing: fixed-length records (RECFM=F/FB: every record LRECL bytes, no line
// ends), variable-length records behind a record descriptor word (RECFM=V: a 4-byte RDW holding
// the record's length big-endian, itself included, then two zero bytes), and blocks of them behind
// a block descriptor word (RECFM=VB: a 4-byte BDW holding the block's length the same way; a BDW
// whose first bit is set holds a 31-bit length in all four bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dadeze::cli {

enum class record_kind { fixed, rdw, bdw };

struct record_format {
    record_kind kind = record_kind::fixed;
    size_t length = 0;  // fixed: LRECL
};

inline constexpr size_t MAX_FIXED_RECORD = size_t{1} << 20;
inline constexpr size_t MAX_RDW_RECORD = 32760;  // data and RDW, as z/OS allows

// "fixed:LRECL" (also "f:" and "fb:"), "rdw" (also "v"), "bdw" (also "vb"); nullopt for anything
// else, with the reason in *error.
std::optional<record_format> parse_record_format(const std::string &text, std::string *error);

// Reads the records of a file descriptor one at a time, in a buffer that grows to the largest
// record. Every problem names the record number and the file offset.
class record_reader {
  public:
    record_reader(int fd, record_format format) : fd_(fd), format_(format) {}
    // 1 with the next record in *data/*size (valid until the next call) and its file offset (of
    // its first data byte) in *offset; 0 at the end of the file; -1 with a message in *error.
    int next(const unsigned char **data, size_t *size, uint64_t *offset, std::string *error);
    uint64_t record_number() const { return number_; }  // of the record last returned, from 1
    uint64_t bytes_read() const { return consumed_; }

  private:
    // At least `need` bytes from start_ on; false at the end of the file (or an error, in error_).
    bool fill(size_t need);
    int fail(std::string *error, const std::string &what);
    int next_rdw(const unsigned char **data, size_t *size, uint64_t *offset, std::string *error, bool in_block);

    int fd_;
    record_format format_;
    std::vector<unsigned char> buffer_;
    size_t start_ = 0, end_ = 0;
    uint64_t consumed_ = 0;  // file offset of buffer_[start_]
    uint64_t number_ = 0;
    uint64_t block_left_ = 0;  // bdw: bytes of the current block after its BDW not yet read
    uint64_t block_offset_ = 0;
    std::string read_error_;
};

// Frames `data` as one record of the format: fixed records padded with `pad` (false when data is
// longer than LRECL), RDW records behind their RDW (false beyond MAX_RDW_RECORD).
bool frame_record(const record_format &format, const unsigned char *data, size_t size, unsigned char pad,
                  std::vector<unsigned char> *out);
// The most data bytes one record of the format holds.
size_t record_capacity(const record_format &format);

}  // namespace dadeze::cli
