// Converts the same texts through dadeze (through the host loader and the counting entries, the
// real ABI), glibc iconv and ICU, checks once outside the timed loop that each peer's output equals
// ours (and names the characters that map differently), and prints ns per character, MiB/s and
// each peer's time as a multiple of ours (medians of several runs).
//
// Tables come from <build>/tables/zoruconvTab/ when the build made them; a table missing there is
// imported from glibc iconv once and kept in the benchmark's own table directory.
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/hex_text.h"
#include "host/host_loader.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/compile.h"
#include "tables/table_format.h"

namespace {

using units = std::vector<uint16_t>;
using bytes = std::vector<unsigned char>;

// One row per code set, giving its name in each of the three libraries, since they spell the same
// set differently: CP037 is IBM037 to glibc and ibm-37 to ICU.
struct code_set_case {
    const char *label;
    const char *table;       // dadeze table name
    uint16_t table_type;     // for the import when the build has no such table
    const char *iconv_name;  // glibc
    const char *icu_name;    // ICU
};

// Row order is output order, and the first single-byte row whose table is found also supplies the
// table for the lookup baseline. With no filter and the CP1252 table present, that is CP1252.
constexpr code_set_case CASES[] = {
    {"CP1252 (single-byte)", "CP1252", dadeze::TABLE_SBCS, "CP1252", "windows-1252"},
    {"CP037 (single-byte EBCDIC)", "CP037", dadeze::TABLE_SBCS, "IBM037", "ibm-37"},
    {"CP932 (double-byte)", "CP932", dadeze::TABLE_DBCS, "CP932", "windows-31j"},
    {"EUC-JP (multi-byte)", "EUC-JP", dadeze::TABLE_MBCS, "EUC-JP", "EUC-JP"},
    {"CP930 (stateful double-byte)", "CP930", dadeze::TABLE_SOSI, "IBM930", "ibm-930"},
};

// The order in which main runs the kinds is set by its own loop, not by this enum. Single-byte
// sets get only mixed and uniform.
enum class text_kind { mixed, cjk, ascii, uniform };
// 4 << 20 is 4,194,304 characters, so each UCS-2 text takes 8 MiB. Timings are divided by this
// count in both directions.
constexpr size_t TEXT_CHARS = size_t{4} << 20;
// The largest size_t can never be a real output size here, so comparing a result with an expected
// length already rejects a failed conversion.
constexpr size_t NO_RESULT = static_cast<size_t>(-1);
// Timed runs per job; --runs may replace it before any timing starts, and main clamps it to at
// least 1 because median needs a sample.
int g_runs = 7;

// Naming the byte order explicitly lets iconv read and write the uint16_t arrays in place, as
// host-order units, so no byte swapping enters the comparison.
const char *ucs2_name() { return std::endian::native == std::endian::little ? "UCS-2LE" : "UCS-2BE"; }

// Takes its argument by value because it sorts it. With 7 samples it returns index 3, the fourth
// smallest; with an even count it returns the upper of the two middle values. The vector must not
// be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median wall time of one job in ns, after one untimed warm-up run.
double time_ns(const std::function<void()> &job) {
    std::vector<double> samples;
    job();
    for (int i = 0; i < g_runs; ++i) {
        // The clock is read right around the job, so growing the sample vector stays outside the
        // measured interval.
        auto start = std::chrono::steady_clock::now();
        job();
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return median(samples);
}

// --- tables -----------------------------------------------------------------------------------
bool read_file(const std::string &path, bytes *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), {});
    // A file shorter than a table header counts as unreadable, so an empty or cut-off file makes
    // find_table go on to its next source instead of handing a bad image to the table reader.
    return out->size() >= dadeze::HEADER_SIZE;
}

// The table's image: the build's own, else the benchmark's import of the glibc code set.
bool find_table(const code_set_case &c, bytes *image) {
    // The two directories are tried in the same order as in the LOCPATH that main sets, so the
    // image used to make the texts is the one the module is pointed at first.
    if (read_file(std::string(DADEZE_TABLE_DIR) + "/zoruconvTab/" + c.table, image)) return true;
    const std::string dir = std::string(DADEZE_BENCH_TABLE_DIR) + "/zoruconvTab";
    const std::string path = dir + "/" + c.table;
    if (read_file(path, image)) return true;
    std::fprintf(stderr, "dadeze_bench: importing %s from glibc iconv %s into %s\n", c.table, c.iconv_name,
                 dir.c_str());
    // Reached only when neither directory holds the table. The result goes both to the caller and
    // to disk, because the module opens tables by name through LOCPATH; a later run then finds the
    // file and skips the import.
    dadeze::sources::compiled_table compiled =
        dadeze::sources::compile({dadeze::sources::table_source::iconv, c.iconv_name, {}}, {c.table_type, {}});
    if (!compiled.ok()) {
        std::fprintf(stderr, "dadeze_bench: %s: %s\n", c.table, compiled.error.c_str());
        return false;
    }
    *image = std::move(compiled.image);
    // The directory has to exist before the stream is opened, since ofstream creates the file but
    // not its parents.
    std::filesystem::create_directories(dir);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image->data()), static_cast<std::streamsize>(image->size()));
    return out.good();
}

// 40% ASCII and 60% the set's other round-trip characters (mixed), only characters of two or more
// bytes (cjk), or only ASCII; control characters are left out of those three. The uniform text
// draws every round-trip character of the set with the same chance, controls included and ASCII
// no more often than any other, so that its working set is the whole repertoire (mostly
// double-byte characters for the Japanese sets, whose single-byte ones then come at random).
units make_text(const dadeze::build::table_contents &table, text_kind kind) {
    // Candidates are split into two pools, from which the text is then drawn. In the uniform case
    // everything goes into `other`, so `ascii` stays empty.
    std::vector<uint16_t> ascii, other;
    for (const auto &[ucs, b] : table.from_ucs) {
        // Keeps only characters whose bytes map back to the same character. Main later demands
        // that the decoded text equal the original, which a one-way mapping would break.
        auto back = table.to_ucs.find(b);
        if (back == table.to_ucs.end() || back->second != ucs) continue;
        if (kind == text_kind::uniform) other.push_back(ucs);
        else if (ucs >= 0x20 && ucs < 0x7F) ascii.push_back(ucs);
        else if (ucs >= 0xA0 && (kind != text_kind::cjk || b.size() >= 2)) other.push_back(ucs);
    }
    // A fixed seed with a fully specified generator gives the same text for the same table on each
    // run, so results can be compared between runs.
    std::mt19937 random(20261222);
    units text(TEXT_CHARS);
    for (auto &u : text) {
        // For mixed text a draw of 0 to 39 out of 100 picks ASCII. An empty `other` pool falls
        // back to ASCII for the remaining kinds, so the chosen pool must hold at least one
        // character or the modulo below divides by zero.
        bool take_ascii =
            kind == text_kind::ascii || (kind == text_kind::mixed && random() % 100 < 40) || other.empty();
        u = take_ascii ? ascii[random() % ascii.size()] : other[random() % other.size()];
    }
    return text;
}

// --- peers: each converts a whole text into a buffer of the given room, and returns the output
// size (bytes from UCS, units to UCS) or NO_RESULT -------------------------------------------------
struct peer {
    virtual ~peer() = default;
    // `n` counts 16-bit units while `room` and the result count bytes; to_ucs below has it the
    // other way round.
    virtual size_t from_ucs(const uint16_t *in, size_t n, unsigned char *out, size_t room) = 0;
    virtual size_t to_ucs(const unsigned char *in, size_t n, uint16_t *out, size_t room) = 0;
};

struct dadeze_peer : peer {
    // Borrowed, not owned: the destructor needs it to close the handle, so the module must outlive
    // the peer.
    const dadeze::host::loaded_module *module;
    // Stays null when the table cannot be opened. The conversion methods dereference it without a
    // check, so the caller tests it first.
    converter_handle *handle = nullptr;

    dadeze_peer(const dadeze::host::loaded_module &m, const char *name) : module(&m) {
        int error = 0;
        handle = dadeze::host::open_converter(m, name, nullptr, &error);
        if (handle == nullptr) std::fprintf(stderr, "dadeze: cannot open %s (errno %d)\n", name, error);
    }
    ~dadeze_peer() override {
        if (handle) dadeze::host::close_converter(*module, handle);
    }
    size_t from_ucs(const uint16_t *in, size_t n, unsigned char *out, size_t room) override {
        const uint16_t *ip = in;
        size_t inleft = n;
        unsigned char *op = out;
        size_t outleft = room;
        int subst = 0;
        // The entry advances the pointers and counts down what is left, so the output size is the
        // room minus `outleft`. That is computed only after the closing call below, so that bytes
        // written there are counted too.
        int rc = handle->uconv_from_ucs(handle, &ip, &inleft, &op, &outleft, &subst);
        handle->uconv_from_ucs(handle, nullptr, nullptr, &op, &outleft, &subst);  // closes the shift state
        return rc == 0 ? room - outleft : NO_RESULT;
    }
    size_t to_ucs(const unsigned char *in, size_t n, uint16_t *out, size_t room) override {
        const unsigned char *ip = in;
        size_t inleft = n;
        uint16_t *op = out;
        size_t outleft = room;
        int subst = 0;
        int rc = handle->uconv_to_ucs(handle, &ip, &inleft, &op, &outleft, &subst);
        // Ends the text with null buffers, so that a shift state left by this text does not carry
        // over into the next call on the same handle.
        handle->uconv_to_ucs(handle, nullptr, nullptr, nullptr, nullptr, &subst);
        return rc == 0 ? room - outleft : NO_RESULT;
    }
};

struct iconv_peer : peer {
    // iconv_open reports failure as (iconv_t)-1 rather than null, so that value marks a descriptor
    // that is not open, both here and in the destructor.
    iconv_t from = reinterpret_cast<iconv_t>(-1), to = reinterpret_cast<iconv_t>(-1);
    explicit iconv_peer(const char *name) {
        // iconv_open takes the target first and the source second. A descriptor works in one
        // direction only, hence the pair.
        from = iconv_open(name, ucs2_name());
        to = iconv_open(ucs2_name(), name);
    }
    bool ok() const { return from != reinterpret_cast<iconv_t>(-1) && to != reinterpret_cast<iconv_t>(-1); }
    ~iconv_peer() override {
        if (from != reinterpret_cast<iconv_t>(-1)) iconv_close(from);
        if (to != reinterpret_cast<iconv_t>(-1)) iconv_close(to);
    }
    static size_t run(iconv_t cd, const void *in, size_t in_bytes, void *out, size_t out_bytes) {
        // An all-null call puts the descriptor back into its initial state, so that a conversion
        // that stopped halfway earlier cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv's signature wants a non-const input pointer although it only reads through it,
        // hence the const_cast.
        char *ip = static_cast<char *>(const_cast<void *>(in));
        char *op = static_cast<char *>(out);
        size_t inleft = in_bytes, outleft = out_bytes;
        size_t rc = iconv(cd, &ip, &inleft, &op, &outleft);
        // Null input with a real output buffer writes the sequence that returns a stateful set to
        // its initial shift state. It must come before the size is computed, or CP930 output
        // ending in double-byte text would lack its last shift byte.
        iconv(cd, nullptr, nullptr, &op, &outleft);
        return rc == static_cast<size_t>(-1) ? NO_RESULT : out_bytes - outleft;
    }
    size_t from_ucs(const uint16_t *in, size_t n, unsigned char *out, size_t room) override {
        return run(from, in, 2 * n, out, room);
    }
    size_t to_ucs(const unsigned char *in, size_t n, uint16_t *out, size_t room) override {
        // iconv counts bytes on both sides, so the room in units is doubled going in and the
        // result halved coming out; NO_RESULT is passed on before the halving, which would turn it
        // into a plausible size.
        size_t got = run(to, in, n, out, 2 * room);
        return got == NO_RESULT ? got : got / 2;
    }
};

struct icu_peer : peer {
    // One converter serves both directions, unlike iconv. Null means ICU does not know the name,
    // and the caller tests for that before converting.
    UConverter *converter = nullptr;
    explicit icu_peer(const char *name) {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(name, &status);
        if (U_FAILURE(status)) converter = nullptr;
    }
    ~icu_peer() override {
        if (converter) ucnv_close(converter);
    }
    size_t from_ucs(const uint16_t *in, size_t n, unsigned char *out, size_t room) override {
        UErrorCode status = U_ZERO_ERROR;
        // The whole-string call resets the converter first and finishes the shift state itself, so
        // no separate closing call is needed. ICU takes int32_t lengths; the largest room used
        // here, 4 * 4,194,304 + 64 = 16,777,280, fits.
        int32_t got = ucnv_fromUChars(converter, reinterpret_cast<char *>(out), static_cast<int32_t>(room),
                                      reinterpret_cast<const UChar *>(in), static_cast<int32_t>(n), &status);
        // Output that does not fit is an error and gives NO_RESULT, while the warning that there
        // was no space for a terminating zero still counts as success.
        return U_SUCCESS(status) ? static_cast<size_t>(got) : NO_RESULT;
    }
    size_t to_ucs(const unsigned char *in, size_t n, uint16_t *out, size_t room) override {
        UErrorCode status = U_ZERO_ERROR;
        int32_t got = ucnv_toUChars(converter, reinterpret_cast<UChar *>(out), static_cast<int32_t>(room),
                                    reinterpret_cast<const char *>(in), static_cast<int32_t>(n), &status);
        return U_SUCCESS(status) ? static_cast<size_t>(got) : NO_RESULT;
    }
};

// --- the check, once per peer and text, outside the timing ------------------------------------
std::string hex(const unsigned char *p, size_t n) { return n == 0 ? "(nothing)" : dadeze::build::hex_text(p, n, " "); }

// Formats the units separated by spaces, with the same placeholder for empty output as hex above,
// so that a report never shows a blank where a result belongs.
std::string unit_text(const uint16_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += dadeze::build::ucs_text(p[i]);
    }
    return s.empty() ? "(nothing)" : s;
}

// Everything one text needs for checking and timing. All peers decode the same `encoded` bytes, so
// the to-UCS direction is measured on identical input even where a peer would have encoded the
// text differently.
struct reference {
    units text;
    bytes encoded;                   // ours, from the text
    units decoded;                   // ours, from `encoded`
    // Sorted ascending, because main fills it from a std::set; the examples in a report therefore
    // show the lowest differing characters.
    std::vector<uint16_t> distinct;  // the text's distinct characters
};

// Whole outputs equal, or else the characters whose one-character conversions differ (the known
// mapping differences between the tables), printed with up to four examples per direction.
std::string check_peer(const char *name, peer &ours, peer &other, const reference &ref) {
    // Room for four bytes per character plus 64 spare, the same allowance main gives our own
    // output.
    bytes out(ref.text.size() * 4 + 64);
    units back(ref.encoded.size() + 64);
    size_t from_size = other.from_ucs(ref.text.data(), ref.text.size(), out.data(), out.size());
    size_t to_size = other.to_ucs(ref.encoded.data(), ref.encoded.size(), back.data(), back.size());
    // Sizes are compared first, so the contents are looked at only when the peer produced exactly
    // as much as we did; a failed conversion stops at the size.
    bool from_same = from_size == ref.encoded.size() && std::equal(ref.encoded.begin(), ref.encoded.end(), out.begin());
    bool to_same = to_size == ref.decoded.size() && std::equal(ref.decoded.begin(), ref.decoded.end(), back.begin());
    if (from_same && to_same) return "";

    std::string report;
    size_t from_chars = 0, to_chars = 0;
    std::string from_examples, to_examples;
    // Whole outputs differ, so each distinct character is now converted alone to find the cause. A
    // stateful set adds its shift bytes around the single character, which the 64-byte buffers
    // leave room for.
    for (uint16_t u : ref.distinct) {
        unsigned char mine[64], theirs[64];
        size_t m = ours.from_ucs(&u, 1, mine, sizeof mine);
        size_t t = other.from_ucs(&u, 1, theirs, sizeof theirs);
        // Two failures are equal sizes and count as agreement; memcmp runs only when both sides
        // produced the same number of bytes.
        if (m != t || (m != NO_RESULT && std::memcmp(mine, theirs, m) != 0)) {
            // The post-increment counts each difference but keeps text only for the first four, so
            // the total in the report stays exact.
            if (from_chars++ < 4)
                from_examples += " U+" + unit_text(&u, 1).substr(2) + " ours " + hex(mine, m == NO_RESULT ? 0 : m) +
                                 " " + name + " " + (t == NO_RESULT ? "(fails)" : hex(theirs, t)) + ";";
        }
        // Without bytes of our own there is nothing to decode, so only the from-UCS comparison
        // applies to this character.
        if (m == NO_RESULT) continue;
        uint16_t mine_back[8], theirs_back[8];
        // Both libraries decode our bytes, not their own, so a mapping that differs on encoding
        // does not distort the comparison of the decoders.
        size_t mb = ours.to_ucs(mine, m, mine_back, 8);
        size_t tb = other.to_ucs(mine, m, theirs_back, 8);
        if (mb != tb || (mb != NO_RESULT && std::memcmp(mine_back, theirs_back, 2 * mb) != 0)) {
            if (to_chars++ < 4)
                to_examples += " " + hex(mine, m) + " ours " + unit_text(mine_back, mb == NO_RESULT ? 0 : mb) + " " +
                               name + " " + (tb == NO_RESULT ? "(fails)" : unit_text(theirs_back, tb)) + ";";
        }
    }
    char line[256];
    // Each direction is reported only if its whole output differed. A count of zero means every
    // character agreed on its own, so the mismatch arises only between characters, for example in
    // where shift bytes are placed.
    if (!from_same) {
        std::snprintf(line, sizeof line, "    %s from UCS-2: output differs; %zu of %zu characters map differently%s",
                      name, from_chars, ref.distinct.size(),
                      from_chars ? ", e.g." : " (the difference is in the sequence)");
        report += line + from_examples + "\n";
    }
    if (!to_same) {
        std::snprintf(line, sizeof line, "    %s to UCS-2: output differs; %zu of %zu characters map differently%s",
                      name, to_chars, ref.distinct.size(),
                      to_chars ? ", e.g." : " (the difference is in the sequence)");
        report += line + to_examples + "\n";
    }
    return report;
}

// --- timing -----------------------------------------------------------------------------------
struct timing {
    double from_ns = 0, to_ns = 0;  // per character; 0: not measured
};

timing measure(peer &p, const reference &ref) {
    timing t;
    // Buffers made and touched once, outside the timed runs.
    bytes out(ref.text.size() * 4 + 64, 1);
    units back(ref.encoded.size() + 64, 1);
    // Both directions are divided by the number of characters, not bytes, so their figures can be
    // compared directly for single-byte and double-byte sets.
    const double chars = static_cast<double>(ref.text.size());
    t.from_ns = time_ns([&] {
                    size_t n = p.from_ucs(ref.text.data(), ref.text.size(), out.data(), out.size());
                    // The empty asm takes the result and the buffer address and claims to touch
                    // memory, so the compiler must treat the output as used and cannot drop the
                    // conversion or move it out of the timed run.
                    asm volatile("" : : "r"(n), "r"(out.data()) : "memory");
                }) /
                chars;
    t.to_ns = time_ns([&] {
                  size_t n = p.to_ucs(ref.encoded.data(), ref.encoded.size(), back.data(), back.size());
                  asm volatile("" : : "r"(n), "r"(back.data()) : "memory");
              }) /
              chars;
    return t;
}

// A UCS-2 character is 2 bytes, so 1 ns per character is 2e9 bytes per second, or about 1907
// MiB/s. Zero means not measured and stays zero instead of dividing by it.
double mib_per_s(double ns_per_char) { return ns_per_char > 0 ? 2.0 / ns_per_char * 1e9 / (1 << 20) : 0; }

// Reference costs per character, printed after the table as a scale for the conversion rows.
struct baselines {
    double lookup_ns = 0, memcpy_ns = 0;
};

// A plain 256-entry byte-to-UCS-2 lookup loop, the floor of the single-byte to-UCS direction, and
// a memcpy of the UCS-2 text.
baselines measure_baselines(const bytes &image) {
    baselines b;
    uint16_t table[256];
    // The rows are copied into a local array first, so the timed loop does nothing but index it.
    // The image must be that of a single-byte table, where each of the 256 byte values has its own
    // row.
    for (unsigned i = 0; i < 256; ++i) table[i] = dadeze::to_ucs_row(image.data(), i);
    bytes in(TEXT_CHARS);
    std::mt19937 random(1);
    for (auto &c : in) c = static_cast<unsigned char>(random());
    units out(in.size(), 1), copy(in.size(), 1);
    b.lookup_ns = time_ns([&] {
                      const unsigned char *ip = in.data();
                      uint16_t *op = out.data();
                      for (size_t i = 0; i < in.size(); ++i) op[i] = table[ip[i]];
                      asm volatile("" : : "r"(op) : "memory");
                  }) /
                  static_cast<double>(in.size());
    b.memcpy_ns = time_ns([&] {
                      // Copies what the lookup loop has just written, 2 bytes per character, so
                      // both baselines handle the same number of characters.
                      std::memcpy(copy.data(), out.data(), out.size() * 2);
                      asm volatile("" : : "r"(copy.data()) : "memory");
                  }) /
                  static_cast<double>(in.size());
    return b;
}

void open_close_costs(const dadeze::host::loaded_module &module) {
    // One open and close is too short to time on its own, so each sample covers 20,000 pairs and
    // the median is divided by that. With 7 runs and the warm-up, this makes 160,000 pairs per
    // library.
    constexpr int N = 20000;
    int error = 0;
    converter_handle *keep = dadeze::host::open_converter(module, "CP1252", nullptr, &error);  // the table stays cached
    double dz = time_ns([&] {
                    for (int i = 0; i < N; ++i) {
                        int e = 0;
                        converter_handle *h = dadeze::host::open_converter(module, "CP1252", nullptr, &e);
                        if (h) dadeze::host::close_converter(module, h);
                    }
                }) /
                N;
    double gl = time_ns([&] {
                    for (int i = 0; i < N; ++i) {
                        iconv_t cd = iconv_open("CP1252", ucs2_name());
                        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
                    }
                }) /
                N;
    double ic = time_ns([&] {
                    for (int i = 0; i < N; ++i) {
                        UErrorCode status = U_ZERO_ERROR;
                        UConverter *c = ucnv_open("windows-1252", &status);
                        if (c) ucnv_close(c);
                    }
                }) /
                N;
    if (keep) dadeze::host::close_converter(module, keep);
    std::printf(
        "open+close of a CP1252 converter on a cached table: dadeze %.0f ns, iconv_open+iconv_close %.0f ns, "
        "ucnv_open+ucnv_close %.0f ns\n",
        dz, gl, ic);
}

// Picks the faster peer, where 0 stands for not measured: with one peer missing, max selects the
// other, and with both missing no mark is given. Example: ours 1.0, glibc 2.5, ICU 2.0 gives best
// 2.0, and 1.0 * 2 <= 2.0 yields the star.
const char *mark(double ours, double a, double b) {
    double best = a > 0 && b > 0 ? std::min(a, b) : std::max(a, b);
    return best > 0 && ours * 2 <= best ? "*" : " ";
}

void print_row(const std::string &label, const timing &ours, const timing &glibc, const timing &icu, FILE *tsv) {
    // Peer time over ours, so 6.0 ns against 1.5 ns prints as 4.0x and values below 1 mean the
    // peer was faster. An unmeasured peer prints as 0.0x.
    auto ratio = [](double peer_ns, double mine) { return mine > 0 ? peer_ns / mine : 0.0; };
    std::printf(
        "| %-44s | %6.2f%s %6.0f | %7.2f %6.1fx | %6.2f %6.1fx | %6.2f%s %6.0f | %7.2f %6.1fx | %6.2f %6.1fx |\n",
        label.c_str(), ours.from_ns, mark(ours.from_ns, glibc.from_ns, icu.from_ns), mib_per_s(ours.from_ns),
        glibc.from_ns, ratio(glibc.from_ns, ours.from_ns), icu.from_ns, ratio(icu.from_ns, ours.from_ns), ours.to_ns,
        mark(ours.to_ns, glibc.to_ns, icu.to_ns), mib_per_s(ours.to_ns), glibc.to_ns, ratio(glibc.to_ns, ours.to_ns),
        icu.to_ns, ratio(icu.to_ns, ours.to_ns));
    // The file gets only the raw times at three decimals, in the column order of the header main
    // writes; change both together.
    if (tsv)
        std::fprintf(tsv, "%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", label.c_str(), ours.from_ns, glibc.from_ns,
                     icu.from_ns, ours.to_ns, glibc.to_ns, icu.to_ns);
}

}  // namespace

int main(int argc, char **argv) {
    const char *tsv_path = nullptr;
    bool check_only = false, with_peers = true;
    const char *only = nullptr;
    for (int i = 1; i < argc; ++i) {
        // The `i + 1 < argc` test makes an option without its value fall through to the usage
        // message. Text that is not a number reads as 0 and becomes 1 run.
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) g_runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--tsv") && i + 1 < argc) tsv_path = argv[++i];
        else if (!std::strcmp(argv[i], "--check-only")) check_only = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!std::strcmp(argv[i], "--no-peers")) with_peers = false;
        else {
            std::fprintf(stderr,
                         "usage: dadeze_bench [--runs N] [--tsv FILE] [--check-only] [--only TEXT] [--no-peers]\n");
            return 2;
        }
    }
    // The build's tables first, then the benchmark's imports.
    setenv("LOCPATH", (std::string(DADEZE_TABLE_DIR) + ";" + DADEZE_BENCH_TABLE_DIR).c_str(), 1);
    dadeze::host::loaded_module module;
    std::string error;
    if (!dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) {
        std::fprintf(stderr, "dadeze_bench: %s\n", error.c_str());
        return 1;
    }

    // Tables, texts and the check first, so that the imports do not run between timings.
    struct prepared {
        // Points into the static CASES array, so it stays valid when the vector grows and moves
        // its elements.
        const code_set_case *set;
        text_kind kind;
        std::string label;
        reference ref;
        std::string differences;
    };
    std::vector<prepared> work;
    bytes sbcs_image;
    // Counts missing tables, converters that do not open and texts we cannot convert or read back.
    // Differences from a peer are reported but do not count, so they leave the exit status at 0.
    int failures = 0;
    for (const code_set_case &c : CASES) {
        // Matches any part of the code set's label, not the text kind added later: "double-byte"
        // selects both CP932 and CP930, while "CJK" selects nothing.
        if (only && !std::strstr(c.label, only)) continue;
        bytes image;
        if (!find_table(c, &image)) {
            std::printf("%s: no table %s: skipped\n", c.label, c.table);
            ++failures;
            continue;
        }
        if (sbcs_image.empty() && c.table_type == dadeze::TABLE_SBCS) sbcs_image = image;
        dadeze::build::table_contents contents = dadeze::build::read_table_contents(image.data());
        dadeze_peer ours(module, c.table);
        if (!ours.handle) {
            ++failures;
            continue;
        }
        iconv_peer glibc(c.iconv_name);
        icu_peer icu(c.icu_name);
        for (text_kind kind : {text_kind::mixed, text_kind::uniform, text_kind::cjk, text_kind::ascii}) {
            // Goes by the type read from the table itself, not the one in CASES, which serves only
            // the import and the choice of baseline table.
            if (contents.table_type == dadeze::TABLE_SBCS && kind != text_kind::mixed && kind != text_kind::uniform)
                continue;
            prepared p{&c, kind, c.label, {}, {}};
            if (kind == text_kind::cjk) p.label += ", CJK text";
            if (kind == text_kind::ascii) p.label += ", ASCII text";
            if (kind == text_kind::uniform) p.label += ", uniform text";
            p.ref.text = make_text(contents, kind);
            p.ref.encoded.assign(p.ref.text.size() * 4 + 64, 0);
            size_t n = ours.from_ucs(p.ref.text.data(), p.ref.text.size(), p.ref.encoded.data(), p.ref.encoded.size());
            if (n == NO_RESULT) {
                std::printf("%s: dadeze cannot convert its own text\n", p.label.c_str());
                ++failures;
                continue;
            }
            // Cut to the real length, since check_peer compares sizes and measure passes the whole
            // vector as input.
            p.ref.encoded.resize(n);
            p.ref.decoded.assign(n + 64, 0);
            size_t m = ours.to_ucs(p.ref.encoded.data(), n, p.ref.decoded.data(), p.ref.decoded.size());
            // A failed decode becomes an empty vector, which cannot equal the text, so the test
            // below reports it. The text is still kept and timed, unlike one that could not be
            // encoded.
            p.ref.decoded.resize(m == NO_RESULT ? 0 : m);
            if (p.ref.decoded != p.ref.text) {
                std::printf("%s: dadeze does not read its own output back\n", p.label.c_str());
                ++failures;
            }
            std::set<uint16_t> distinct(p.ref.text.begin(), p.ref.text.end());
            p.ref.distinct.assign(distinct.begin(), distinct.end());
            if (glibc.ok()) p.differences += check_peer("glibc", ours, glibc, p.ref);
            else p.differences += "    glibc has no " + std::string(c.iconv_name) + "\n";
            if (icu.converter) p.differences += check_peer("ICU", ours, icu, p.ref);
            else p.differences += "    ICU has no " + std::string(c.icu_name) + "\n";
            // Moved, because each entry carries a text, its encoding and its decoding of millions
            // of elements, which a copy would duplicate.
            work.push_back(std::move(p));
        }
    }
    std::printf("Output checks (once, outside the timing; tables without a difference are not listed):\n");
    for (const prepared &p : work)
        if (!p.differences.empty()) std::printf("  %s:\n%s", p.label.c_str(), p.differences.c_str());
    std::printf("\n");
    // The checks above always include the available peers; --no-peers only leaves them out of the
    // timing.
    if (check_only) return failures == 0 ? 0 : 1;

    // Stays null when no file was asked for or it could not be opened; the writes below test it,
    // and the results still go to the console.
    FILE *tsv = tsv_path ? std::fopen(tsv_path, "w") : nullptr;
    if (tsv) std::fprintf(tsv, "case\tdadeze_from\tglibc_from\ticu_from\tdadeze_to\tglibc_to\ticu_to\n");
    std::printf(
        "ns per character (lower is better), MiB/s of the UCS-2 side, each peer's ns and its time as a multiple\n"
        "of ours; %zu characters, median of %d runs; * marks at least twice as fast as the faster peer\n\n",
        TEXT_CHARS, g_runs);
    std::printf("| %-44s | %-20s | %-14s | %-13s | %-20s | %-14s | %-13s |\n", "case", "UCS-2 -> set ns MiB/s", "glibc",
                "ICU", "set -> UCS-2 ns MiB/s", "glibc", "ICU");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(22, '-').c_str(),
                std::string(16, '-').c_str(), std::string(15, '-').c_str(), std::string(22, '-').c_str(),
                std::string(16, '-').c_str(), std::string(15, '-').c_str());
    for (prepared &p : work) {
        // The converters of the preparation loop were closed with their code set, so each row
        // opens its own, outside the timed runs.
        dadeze_peer ours(module, p.set->table);
        iconv_peer glibc(p.set->iconv_name);
        icu_peer icu(p.set->icu_name);
        timing mine = measure(ours, p.ref);
        // A peer left out or unknown to its library keeps the zeros of an empty timing, which mark
        // and the ratios treat as not measured.
        timing g = with_peers && glibc.ok() ? measure(glibc, p.ref) : timing{};
        timing i = with_peers && icu.converter ? measure(icu, p.ref) : timing{};
        print_row(p.label, mine, g, i, tsv);
        std::fflush(stdout);
    }
    // Empty when --only selected no single-byte set or none of their tables was found; the
    // baselines are then left out.
    if (!sbcs_image.empty()) {
        baselines b = measure_baselines(sbcs_image);
        std::printf(
            "\nbaselines: 256-entry lookup loop (byte to UCS-2) %.2f ns/char, memcpy of the UCS-2 text %.2f ns/char\n",
            b.lookup_ns, b.memcpy_ns);
        // The leading # sets these two lines apart from the seven-column rows for whatever reads
        // the file.
        if (tsv) std::fprintf(tsv, "# lookup_loop\t%.3f\n# memcpy\t%.3f\n", b.lookup_ns, b.memcpy_ns);
    }
    open_close_costs(module);
    if (tsv) std::fclose(tsv);
    return failures == 0 ? 0 : 1;
}
