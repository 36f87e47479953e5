// Converts the same texts through dadeze (through the host loader, the real ABI), glibc iconv and
// ICU, checks once outside the timed loop that the peers' output equals ours, and prints
// ns per character, MiB/s and the ratio to each peer (medians of several runs).
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "table_builder/table_reader.h"
#include "tables/table_format.h"

namespace {

using units = std::vector<uint16_t>;
using bytes = std::vector<unsigned char>;

struct code_set_case {
    const char *label;
    const char *table;      // dadeze table name
    const char *iconv_name; // glibc
    const char *icu_name;   // ICU
};

constexpr code_set_case CASES[] = {
    {"CP1252 (single-byte)", "CP1252", "CP1252", "windows-1252"},
    {"CP037 (single-byte EBCDIC)", "CP037", "IBM037", "ibm-37"},
    {"CP932 (double-byte)", "CP932", "CP932", "windows-31j"},
    {"EUC-JP (multi-byte)", "EUC-JP", "EUC-JP", "EUC-JP"},
    {"CP930 (stateful double-byte)", "CP930", "IBM930", "ibm-930"},
};

enum class text_kind { mixed, cjk, ascii };
constexpr size_t TEXT_CHARS = size_t{4} << 20;
int g_runs = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double time_ns(const std::function<void()> &job) {
    std::vector<double> samples;
    job();  // warm up
    for (int i = 0; i < g_runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        job();
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return median(samples);
}

bool load_table(const std::string &name, bytes *image) {
    std::ifstream in(std::string(DADEZE_TABLE_DIR) + "/zoruconvTab/" + name, std::ios::binary);
    if (!in) return false;
    image->assign(std::istreambuf_iterator<char>(in), {});
    return image->size() >= dadeze::HEADER_SIZE;
}

// 40% ASCII and 60% the set's other round-trip characters (mixed), all non-ASCII (cjk), or ASCII.
units make_text(const dadeze::build::table_contents &table, text_kind kind) {
    std::vector<uint16_t> ascii, other;
    for (const auto &[ucs, b] : table.from_ucs) {
        auto back = table.to_ucs.find(b);
        if (back == table.to_ucs.end() || back->second != ucs) continue;
        if (ucs >= 0x20 && ucs < 0x7F) ascii.push_back(ucs);
        else if (ucs >= 0xA0 && (kind != text_kind::cjk || b.size() >= 2)) other.push_back(ucs);
    }
    std::mt19937 random(20261222);
    units text(TEXT_CHARS);
    for (auto &u : text) {
        bool take_ascii = kind == text_kind::ascii || (kind == text_kind::mixed && random() % 100 < 40) || other.empty();
        u = take_ascii ? ascii[random() % ascii.size()] : other[random() % other.size()];
    }
    return text;
}

struct measured {
    double from_ns = 0, to_ns = 0;
    bool available = false;
    size_t from_differences = 0, to_differences = 0;
};

size_t count_differences(const bytes &a, const bytes &b) {
    size_t n = std::min(a.size(), b.size()), d = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
}

// --- dadeze -----------------------------------------------------------------------------------
struct dadeze_peer {
    dadeze::host::loaded_module module;
    converter_handle *handle = nullptr;

    bool open(const char *name) {
        int error = 0;
        handle = dadeze::host::open_converter(module, name, nullptr, &error);
        if (handle == nullptr) std::fprintf(stderr, "dadeze: cannot open %s (errno %d)\n", name, error);
        return handle != nullptr;
    }
    void from_ucs(const units &in, bytes &out) {
        const uint16_t *ip = in.data();
        size_t inleft = in.size();
        unsigned char *op = out.data();
        size_t outleft = out.size();
        int subst = 0;
        handle->uconv_from_ucs(handle, &ip, &inleft, &op, &outleft, &subst);
        handle->uconv_from_ucs(handle, nullptr, nullptr, &op, &outleft, &subst);  // close the shift state
        out.resize(out.size() - outleft);
    }
    void to_ucs(const bytes &in, units &out) {
        const unsigned char *ip = in.data();
        size_t inleft = in.size();
        uint16_t *op = out.data();
        size_t outleft = out.size();
        int subst = 0;
        handle->uconv_to_ucs(handle, &ip, &inleft, &op, &outleft, &subst);
        handle->uconv_to_ucs(handle, nullptr, nullptr, nullptr, nullptr, &subst);
        out.resize(out.size() - outleft);
    }
};

// --- glibc iconv ------------------------------------------------------------------------------
struct iconv_peer {
    iconv_t from = reinterpret_cast<iconv_t>(-1), to = reinterpret_cast<iconv_t>(-1);
    bool open(const char *name) {
        from = iconv_open(name, "UCS-2LE");
        to = iconv_open("UCS-2LE", name);
        return from != reinterpret_cast<iconv_t>(-1) && to != reinterpret_cast<iconv_t>(-1);
    }
    ~iconv_peer() {
        if (from != reinterpret_cast<iconv_t>(-1)) iconv_close(from);
        if (to != reinterpret_cast<iconv_t>(-1)) iconv_close(to);
    }
    static void run(iconv_t cd, const unsigned char *in, size_t in_bytes, unsigned char *out, size_t *out_bytes) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        char *op = reinterpret_cast<char *>(out);
        size_t inleft = in_bytes, outleft = *out_bytes;
        iconv(cd, &ip, &inleft, &op, &outleft);
        iconv(cd, nullptr, nullptr, &op, &outleft);
        *out_bytes -= outleft;
    }
    void from_ucs(const units &in, bytes &out) {
        size_t n = out.size();
        run(from, reinterpret_cast<const unsigned char *>(in.data()), in.size() * 2, out.data(), &n);
        out.resize(n);
    }
    void to_ucs(const bytes &in, units &out) {
        size_t n = out.size() * 2;
        run(to, in.data(), in.size(), reinterpret_cast<unsigned char *>(out.data()), &n);
        out.resize(n / 2);
    }
};

// --- ICU --------------------------------------------------------------------------------------
struct icu_peer {
    UConverter *converter = nullptr;
    bool open(const char *name) {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(name, &status);
        return U_SUCCESS(status);
    }
    ~icu_peer() {
        if (converter) ucnv_close(converter);
    }
    void from_ucs(const units &in, bytes &out) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_fromUChars(converter, reinterpret_cast<char *>(out.data()), static_cast<int32_t>(out.size()),
                                    reinterpret_cast<const UChar *>(in.data()), static_cast<int32_t>(in.size()), &status);
        out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    }
    void to_ucs(const bytes &in, units &out) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(converter, reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()),
                                  reinterpret_cast<const char *>(in.data()), static_cast<int32_t>(in.size()), &status);
        out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    }
};

template <typename Peer>
measured measure(Peer &peer, const units &text, const bytes &reference_bytes, const units &reference_units) {
    measured m;
    bytes encoded(text.size() * 4 + 16);
    units decoded(reference_bytes.size() + 16);
    peer.from_ucs(text, encoded);
    peer.to_ucs(reference_bytes, decoded);
    m.from_differences = count_differences(encoded, reference_bytes);
    m.to_differences = count_differences(bytes(reinterpret_cast<const unsigned char *>(decoded.data()),
                                               reinterpret_cast<const unsigned char *>(decoded.data() + decoded.size())),
                                         bytes(reinterpret_cast<const unsigned char *>(reference_units.data()),
                                               reinterpret_cast<const unsigned char *>(reference_units.data() +
                                                                                      reference_units.size())));
    m.from_ns = time_ns([&] {
        bytes out(text.size() * 4 + 16);
        peer.from_ucs(text, out);
    }) / static_cast<double>(text.size());
    m.to_ns = time_ns([&] {
        units out(reference_bytes.size() + 16);
        peer.to_ucs(reference_bytes, out);
    }) / static_cast<double>(text.size());
    m.available = true;
    return m;
}

double mib_per_s(double ns_per_char) { return 2.0 / ns_per_char * 1e9 / (1 << 20); }  // UCS-2 side

void print_row(const char *label, const measured &ours, const measured &glibc, const measured &icu, FILE *tsv) {
    auto ratio = [](double peer, double mine) { return mine > 0 ? peer / mine : 0.0; };
    std::printf("| %-34s | %6.2f %7.0f | %6.2f %5.1fx | %6.2f %5.1fx | %6.2f %7.0f | %6.2f %5.1fx | %6.2f %5.1fx |\n",
                label, ours.from_ns, mib_per_s(ours.from_ns), glibc.from_ns, ratio(glibc.from_ns, ours.from_ns),
                icu.from_ns, ratio(icu.from_ns, ours.from_ns), ours.to_ns, mib_per_s(ours.to_ns), glibc.to_ns,
                ratio(glibc.to_ns, ours.to_ns), icu.to_ns, ratio(icu.to_ns, ours.to_ns));
    if (tsv)
        std::fprintf(tsv, "%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", label, ours.from_ns, glibc.from_ns, icu.from_ns,
                     ours.to_ns, glibc.to_ns, icu.to_ns);
    if (glibc.from_differences || glibc.to_differences || icu.from_differences || icu.to_differences)
        std::printf("|   output differs from ours (bytes): glibc from %zu, to %zu; ICU from %zu, to %zu\n",
                    glibc.from_differences, glibc.to_differences, icu.from_differences, icu.to_differences);
}

void lookup_loop_baseline(const bytes &image) {
    // A plain 256-entry byte-to-UCS-2 lookup, the floor for the single-byte to-UCS direction.
    uint16_t table[256];
    for (unsigned b = 0; b < 256; ++b) table[b] = dadeze::to_ucs_row(image.data(), b);
    bytes in(TEXT_CHARS);
    std::mt19937 random(1);
    for (auto &b : in) b = static_cast<unsigned char>(0x20 + random() % 0x5F);
    units out(in.size());
    double lookup = time_ns([&] {
        for (size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
        asm volatile("" : : "r"(out.data()) : "memory");
    }) / static_cast<double>(in.size());
    double copy = time_ns([&] {
        units copy(out.size());
        std::memcpy(copy.data(), out.data(), out.size() * 2);
        asm volatile("" : : "r"(copy.data()) : "memory");
    }) / static_cast<double>(in.size());
    std::printf("\nbaselines: 256-entry lookup loop %.2f ns/char, memcpy of the UCS-2 text %.2f ns/char\n", lookup, copy);
}

void open_close_costs(dadeze_peer &ours) {
    constexpr int N = 20000;
    double dz = time_ns([&] {
        for (int i = 0; i < N; ++i) {
            int error = 0;
            converter_handle *h = dadeze::host::open_converter(ours.module, "CP1252", nullptr, &error);
            if (h) dadeze::host::close_converter(ours.module, h);
        }
    }) / N;
    double gl = time_ns([&] {
        for (int i = 0; i < N; ++i) {
            iconv_t cd = iconv_open("CP1252", "UCS-2LE");
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
    }) / N;
    double ic = time_ns([&] {
        for (int i = 0; i < N; ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UConverter *c = ucnv_open("windows-1252", &status);
            if (c) ucnv_close(c);
        }
    }) / N;
    std::printf("open+close on a cached table: dadeze %.0f ns, iconv_open %.0f ns, ucnv_open %.0f ns\n", dz, gl, ic);
}

}  // namespace

int main(int argc, char **argv) {
    const char *tsv_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) g_runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--tsv") && i + 1 < argc) tsv_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: dadeze_bench [--runs N] [--tsv FILE]\n");
            return 2;
        }
    }
    if (!std::getenv("LOCPATH")) setenv("LOCPATH", DADEZE_TABLE_DIR, 1);
    dadeze_peer ours;
    std::string error;
    if (!dadeze::host::load_module(DADEZE_MODULE_PATH, &ours.module, &error)) {
        std::fprintf(stderr, "dadeze_bench: %s\n", error.c_str());
        return 1;
    }
    FILE *tsv = tsv_path ? std::fopen(tsv_path, "w") : nullptr;
    if (tsv) std::fprintf(tsv, "case\tdadeze_from\tglibc_from\ticu_from\tdadeze_to\tglibc_to\ticu_to\n");
    std::printf("ns per character (lower is better), MiB/s of the UCS-2 side, and each peer's time as a multiple of ours;"
                " %zu characters, median of %d runs\n\n", TEXT_CHARS, g_runs);
    std::printf("| %-34s | %-14s | %-12s | %-12s | %-14s | %-12s | %-12s |\n", "case", "from UCS ns MiB/s", "glibc", "ICU",
                "to UCS ns MiB/s", "glibc", "ICU");
    std::printf("|%s|\n", std::string(130, '-').c_str());
    bytes sbcs_image;
    for (const code_set_case &c : CASES) {
        bytes image;
        if (!load_table(c.table, &image)) {
            std::printf("| %-34s | table %s not in %s: skipped\n", c.label, c.table, DADEZE_TABLE_DIR);
            continue;
        }
        if (sbcs_image.empty()) sbcs_image = image;
        dadeze::build::table_contents contents = dadeze::build::read_table_contents(image.data());
        if (ours.handle) dadeze::host::close_converter(ours.module, ours.handle);
        if (!ours.open(c.table)) continue;
        iconv_peer glibc;
        icu_peer icu;
        bool have_glibc = glibc.open(c.iconv_name), have_icu = icu.open(c.icu_name);
        bool multi = contents.table_type != dadeze::TABLE_SBCS;
        for (text_kind kind : {text_kind::mixed, text_kind::cjk, text_kind::ascii}) {
            if (!multi && kind != text_kind::mixed) continue;
            units text = make_text(contents, kind);
            bytes reference_bytes(text.size() * 4 + 16);
            ours.from_ucs(text, reference_bytes);
            units reference_units(reference_bytes.size() + 16);
            ours.to_ucs(reference_bytes, reference_units);
            measured mine = measure(ours, text, reference_bytes, reference_units);
            measured g = have_glibc ? measure(glibc, text, reference_bytes, reference_units) : measured{};
            measured i = have_icu ? measure(icu, text, reference_bytes, reference_units) : measured{};
            std::string label = std::string(c.label) +
                                (kind == text_kind::cjk ? " non-ASCII" : kind == text_kind::ascii ? " ASCII" : "");
            print_row(label.c_str(), mine, g, i, tsv);
        }
    }
    if (!sbcs_image.empty()) lookup_loop_baseline(sbcs_image);
    open_close_costs(ours);
    if (tsv) std::fclose(tsv);
    if (ours.handle) dadeze::host::close_converter(ours.module, ours.handle);
    return 0;
}
