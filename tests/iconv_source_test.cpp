// The system-iconv importer, checked against glibc iconv itself.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/hex_text.h"
#include "support/table_files.h"
#include "table_builder/table_reader.h"
#include "table_sources/iconv_source.h"
#include "tables/table_format.h"

namespace {

using dadeze::build::code_set_description;
using dadeze::build::precision;
using byte_string = std::vector<unsigned char>;

std::string hex(const byte_string &bytes) { return dadeze::build::hex_text(bytes); }
std::string unit(uint16_t u) { return dadeze::build::ucs_text(u); }

// The importer's result per code set, read once for the whole test program.
const code_set_description &imported(const std::string &name) {
    static std::map<std::string, code_set_description> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    code_set_description d;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    bool ok = dadeze::sources::read_iconv_code_set(name, std::nullopt, &d, &error);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ imported ] %s in %lld ms, %zu mappings\n", name.c_str(), static_cast<long long>(ms.count()),
                d.mappings.size());
    EXPECT_TRUE(ok) << name << ": " << error;
    return cache.emplace(name, std::move(d)).first->second;
}

// Direct iconv conversions for the oracle side, written apart from the importer. A stateful
// set's characters are given and returned without shift bytes: double-byte ones are wrapped in
// SO ... SI on the way in, and SO/SI are dropped from the output on the way out.
struct oracle {
    iconv_t to_ucs, from_ucs;
    bool stateful;
    oracle(const std::string &name, bool shifted)
        : to_ucs(iconv_open("UCS-2BE", name.c_str())),
          from_ucs(iconv_open(name.c_str(), "UCS-2BE")),
          stateful(shifted) {}
    ~oracle() {
        iconv_close(to_ucs);
        iconv_close(from_ucs);
    }
    oracle(const oracle &) = delete;
    oracle &operator=(const oracle &) = delete;

    static std::optional<byte_string> run(iconv_t cd, byte_string input) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buffer[64];
        char *in = reinterpret_cast<char *>(input.data()), *out = buffer;
        size_t in_left = input.size(), out_left = sizeof buffer;
        if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) return std::nullopt;
        if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) return std::nullopt;
        return byte_string(buffer, out);
    }
    std::optional<uint16_t> decode(const byte_string &bytes) const {
        byte_string input = bytes;
        if (stateful && bytes.size() == 2) input = {0x0E, bytes[0], bytes[1], 0x0F};
        std::optional<byte_string> out = run(to_ucs, input);
        if (!out || out->size() != 2) return std::nullopt;
        return static_cast<uint16_t>(((*out)[0] << 8) | (*out)[1]);
    }
    std::optional<byte_string> encode(uint16_t u) const {
        byte_string unit_bytes{static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
        std::optional<byte_string> out = run(from_ucs, unit_bytes);
        if (!out || out->empty()) return std::nullopt;
        if (stateful) std::erase_if(*out, [](unsigned char b) { return b == 0x0E || b == 0x0F; });
        return out;
    }
};

bool is_from(precision p) { return p != precision::to_ucs_only; }
bool is_to(precision p) { return p != precision::from_ucs_only; }

struct typed_set {
    const char *name;
    uint16_t type;
};
const typed_set TYPED_SETS[] = {
    {"CP1252", dadeze::TABLE_SBCS}, {"IBM037", dadeze::TABLE_SBCS}, {"CP932", dadeze::TABLE_DBCS},
    {"EUC-JP", dadeze::TABLE_MBCS}, {"IBM930", dadeze::TABLE_SOSI},
};

TEST(IconvSource, InfersTheTableType) {
    for (const typed_set &s : TYPED_SETS) EXPECT_EQ(imported(s.name).table_type, s.type) << s.name;
}

// A few mappings per set whose bytes and directions glibc is known to give.
TEST(IconvSource, KnownMappingsAndDirections) {
    struct known {
        const char *set;
        byte_string bytes;
        uint16_t ucs;
        precision direction;
    };
    const known cases[] = {
        {"CP1252", {0x80}, 0x20AC, precision::both},  // euro sign
        {"CP1252", {0x41}, 0x0041, precision::both},
        {"IBM037", {0xC1}, 0x0041, precision::both},
        {"IBM037", {0x5B}, 0x0024, precision::both},
        {"CP932", {0x82, 0xA0}, 0x3042, precision::both},
        {"CP932", {0xB1}, 0xFF71, precision::both},        // half-width katakana, one byte
        {"CP932", {0x81, 0x5F}, 0xFF3C, precision::both},  // fullwidth reverse solidus
        {"EUC-JP", {0xA4, 0xA2}, 0x3042, precision::both},
        {"EUC-JP", {0x8E, 0xB1}, 0xFF71, precision::both},        // SS2 prefix
        {"EUC-JP", {0x8F, 0xB0, 0xA1}, 0x4E02, precision::both},  // SS3 prefix, JIS X 0212
        {"IBM930", {0xC1}, 0x0041, precision::both},
        {"IBM930", {0x44, 0x81}, 0x3042, precision::both},     // double-byte mode, stored without SO/SI
        {"IBM930", {0x3F}, 0x000E, precision::from_ucs_only},  // U+000E has no byte of its own
    };
    for (const known &k : cases) {
        const code_set_description &d = imported(k.set);
        bool found = false;
        for (const auto &m : d.mappings)
            if (m.bytes == k.bytes && m.ucs == k.ucs) {
                found = true;
                EXPECT_EQ(static_cast<int>(m.direction), static_cast<int>(k.direction))
                    << k.set << " " << hex(k.bytes) << " " << unit(k.ucs);
            }
        EXPECT_TRUE(found) << k.set << ": no mapping " << hex(k.bytes) << " " << unit(k.ucs);
    }
}

// Every mapping's direction is what iconv does with it, every BMP value's from-UCS result is the
// description's, and every byte sequence up to the character lengths decodes as the description
// says. Stateful sets: single bytes, and pairs in double-byte mode.
TEST(IconvSource, AgreesWithIconvOnEveryUnitAndSequence) {
    for (const typed_set &s : TYPED_SETS) {
        SCOPED_TRACE(s.name);
        const code_set_description &d = imported(s.name);
        oracle o(s.name, d.table_type == dadeze::TABLE_SOSI);
        std::map<uint16_t, byte_string> from;
        std::map<byte_string, uint16_t> to;
        int one_way = 0;
        for (const auto &m : d.mappings) {
            if (is_from(m.direction)) {
                EXPECT_TRUE(from.emplace(m.ucs, m.bytes).second) << "two from-UCS mappings for " << unit(m.ucs);
            }
            if (is_to(m.direction)) {
                EXPECT_TRUE(to.emplace(m.bytes, m.ucs).second) << "two to-UCS mappings for " << hex(m.bytes);
            }
            one_way += m.direction != precision::both;
            std::optional<uint16_t> decoded = o.decode(m.bytes);
            std::optional<byte_string> encoded = o.encode(m.ucs);
            bool decodes = decoded == m.ucs, encodes = encoded == m.bytes;
            EXPECT_EQ(decodes, is_to(m.direction))
                << hex(m.bytes) << " " << unit(m.ucs) << " direction " << static_cast<int>(m.direction);
            EXPECT_EQ(encodes, is_from(m.direction))
                << hex(m.bytes) << " " << unit(m.ucs) << " direction " << static_cast<int>(m.direction);
        }
        std::printf("[ imported ] %s: %d one-way mappings\n", s.name, one_way);

        for (uint32_t u = 0; u < 0xFFFF; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            std::optional<byte_string> encoded = o.encode(static_cast<uint16_t>(u));
            auto mine = from.find(static_cast<uint16_t>(u));
            std::optional<byte_string> described;
            if (mine != from.end()) described = mine->second;
            ASSERT_EQ(described, encoded)
                << "from " << unit(static_cast<uint16_t>(u)) << ": description "
                << (described ? hex(*described) : "none") << ", iconv " << (encoded ? hex(*encoded) : "none");
        }

        std::vector<byte_string> sequences;
        for (unsigned b = 0; b < 256; ++b) {
            size_t length = d.table_type == dadeze::TABLE_SBCS ? 1 : d.byte_class ? (*d.byte_class)[b] : 1;
            if (d.table_type == dadeze::TABLE_DBCS && length != 1) length = 2;
            if (d.table_type == dadeze::TABLE_SOSI) {
                if (b == 0x0E || b == 0x0F) continue;
                sequences.push_back({static_cast<unsigned char>(b)});
                length = b == 0 ? 1 : 2;
            }
            if (length > 3) continue;  // none in these sets; longer ones would be too many probes
            for (unsigned tail = 0; tail < (1u << (8 * (length - 1))); ++tail) {
                byte_string seq{static_cast<unsigned char>(b)};
                for (size_t i = length - 1; i > 0; --i)
                    seq.push_back(static_cast<unsigned char>(tail >> (8 * (i - 1))));
                sequences.push_back(std::move(seq));
            }
        }
        for (const byte_string &seq : sequences) {
            std::optional<uint16_t> decoded = o.decode(seq);
            if (decoded == 0xFFFF) decoded.reset();
            auto mine = to.find(seq);
            std::optional<uint16_t> described;
            if (mine != to.end()) described = mine->second;
            ASSERT_EQ(described, decoded)
                << "to UCS from " << hex(seq) << ": description " << (described ? unit(*described) : "none")
                << ", iconv " << (decoded ? unit(*decoded) : "none");
        }
    }
}

// CP1258 writes U+00C3 as A and a combining tilde: two characters, so no mapping of U+00C3;
// U+00C0 has a byte of its own.
TEST(IconvSource, LeavesOutValuesWrittenAsSeveralCharacters) {
    const code_set_description &d = imported("CP1258");
    EXPECT_EQ(d.table_type, dadeze::TABLE_SBCS);
    bool has_c0 = false;
    for (const auto &m : d.mappings) {
        EXPECT_NE(m.ucs, 0x00C3) << hex(m.bytes);
        has_c0 |= m.ucs == 0x00C0 && m.bytes == byte_string{0xC0};
    }
    EXPECT_TRUE(has_c0);
}

TEST(IconvSource, ClassesAndSubstitutionBytes) {
    // CP932: 0x81 leads, 0xB1 is a single byte.
    const code_set_description &cp932 = imported("CP932");
    ASSERT_TRUE(cp932.byte_class);
    EXPECT_NE((*cp932.byte_class)[0x81], 1);
    EXPECT_EQ((*cp932.byte_class)[0xB1], 1);
    EXPECT_EQ((*cp932.byte_class)[0x00], 1);
    // EUC-JP: SS3 starts three-byte characters, SS2 and the JIS X 0208 leads two-byte ones.
    const code_set_description &euc = imported("EUC-JP");
    ASSERT_TRUE(euc.byte_class);
    EXPECT_EQ((*euc.byte_class)[0x8F], 3);
    EXPECT_EQ((*euc.byte_class)[0x8E], 2);
    EXPECT_EQ((*euc.byte_class)[0xB0], 2);
    EXPECT_EQ((*euc.byte_class)[0x41], 1);
    // Single-byte sets carry their own U+001A byte.
    EXPECT_EQ(imported("CP1252").default_subchar, byte_string{0x1A});
    EXPECT_EQ(imported("IBM037").default_subchar, byte_string{0x3F});
}

// The builder takes each imported description, and the image reads back to the same mapping.
TEST(IconvSource, ImportedDescriptionsBuild) {
    for (const typed_set &s : TYPED_SETS) {
        SCOPED_TRACE(s.name);
        const code_set_description &d = imported(s.name);
        std::vector<unsigned char> image = dadeze::testing::build_image(d);
        ASSERT_FALSE(image.empty());
        dadeze::build::table_contents got = dadeze::build::read_table_contents(image.data());
        EXPECT_EQ(got.table_type, d.table_type);
        EXPECT_EQ(got.default_subchar, d.default_subchar);
        std::map<uint16_t, byte_string> from;
        std::map<byte_string, uint16_t> to;
        for (const auto &m : d.mappings) {
            if (is_from(m.direction)) from[m.ucs] = m.bytes;
            if (is_to(m.direction)) to[m.bytes] = m.ucs;
        }
        EXPECT_EQ(got.from_ucs.size(), from.size());
        EXPECT_EQ(got.to_ucs.size(), to.size());
        for (const auto &[u, bytes] : from) {
            auto it = got.from_ucs.find(u);
            ASSERT_TRUE(it != got.from_ucs.end() && it->second == bytes)
                << "from " << unit(u) << ": described " << hex(bytes) << ", image "
                << (it == got.from_ucs.end() ? "none" : hex(it->second));
        }
        for (const auto &[bytes, u] : to) {
            auto it = got.to_ucs.find(bytes);
            ASSERT_TRUE(it != got.to_ucs.end() && it->second == u)
                << "to UCS from " << hex(bytes) << ": described " << unit(u) << ", image "
                << (it == got.to_ucs.end() ? "none" : unit(it->second));
        }
        if (d.byte_class && d.table_type == dadeze::TABLE_MBCS) {
            EXPECT_EQ(got.byte_class, *d.byte_class);
        }
    }
}

// What a set holds that a UCS-2 table cannot, counted here apart from the importer: byte
// sequences that iconv reads (to UCS-4) as one code point above U+FFFF or as several code
// points, and for single-byte sets the BMP values that it writes as several bytes.
struct left_out_counts {
    size_t beyond_bmp = 0, several_code_points = 0, written_as_several = 0;
};

left_out_counts count_left_out(const std::string &name, uint16_t type) {
    left_out_counts c;
    iconv_t to = iconv_open("UCS-4BE", name.c_str()), from = iconv_open(name.c_str(), "UCS-2BE");
    auto read = [&](byte_string seq) {
        iconv(to, nullptr, nullptr, nullptr, nullptr);
        char out[64];
        char *in = reinterpret_cast<char *>(seq.data()), *op = out;
        size_t in_left = seq.size(), out_left = sizeof out;
        bool complete = iconv(to, &in, &in_left, &op, &out_left) != static_cast<size_t>(-1) &&
                        iconv(to, nullptr, nullptr, &op, &out_left) != static_cast<size_t>(-1);
        int why = complete ? 0 : errno;
        size_t n = static_cast<size_t>(op - out);
        if (complete && n > 4) ++c.several_code_points;
        if (complete && n == 4 && (out[1] != 0 || out[0] != 0)) ++c.beyond_bmp;
        return why;
    };
    if (type == dadeze::TABLE_SOSI) {
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b)
                if (a != 0x0E && a != 0x0F && b != 0x0E && b != 0x0F)
                    read({0x0E, static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0x0F});
    } else {
        // Extends each byte sequence that iconv holds back as incomplete, up to three bytes.
        std::vector<byte_string> pending{{}};
        while (!pending.empty()) {
            byte_string prefix = pending.back();
            pending.pop_back();
            for (unsigned b = 0; b < 256; ++b) {
                byte_string seq = prefix;
                seq.push_back(static_cast<unsigned char>(b));
                if (read(seq) == EINVAL && seq.size() < 3) pending.push_back(seq);
            }
        }
    }
    for (uint32_t u = 0; type == dadeze::TABLE_SBCS && u < 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        unsigned char unit_bytes[2] = {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
        char out[64];
        char *in = reinterpret_cast<char *>(unit_bytes), *op = out;
        size_t in_left = 2, out_left = sizeof out;
        iconv(from, nullptr, nullptr, nullptr, nullptr);
        if (iconv(from, &in, &in_left, &op, &out_left) != static_cast<size_t>(-1) &&
            iconv(from, nullptr, nullptr, &op, &out_left) != static_cast<size_t>(-1) && op - out > 1)
            ++c.written_as_several;
    }
    iconv_close(to);
    iconv_close(from);
    return c;
}

// The importer counts what it leaves out as the .ucm and charmap readers do, and the compile
// report names it. BIG5-HKSCS has characters beyond U+FFFF and four codes that read as a letter
// with a combining mark; EUC-JISX0213 has both among its three-byte characters; IBM1390 in its
// double-byte mode; CP1258 writes precomposed letters as a base letter and a combining mark.
TEST(IconvSource, CountsWhatItLeavesOut) {
    const typed_set cases[] = {
        {"BIG5-HKSCS", dadeze::TABLE_DBCS}, {"EUC-JISX0213", dadeze::TABLE_MBCS}, {"IBM1390", dadeze::TABLE_SOSI},
        {"TSCII", dadeze::TABLE_SBCS},      {"CP1258", dadeze::TABLE_SBCS},       {"IBM037", dadeze::TABLE_SBCS},
    };
    for (const typed_set &c : cases) {
        SCOPED_TRACE(c.name);
        dadeze::sources::source_code_set set;
        std::string error;
        ASSERT_TRUE(dadeze::sources::read_iconv_source(c.name, std::nullopt, &set, &error)) << error;
        EXPECT_EQ(set.description.table_type, c.type);
        EXPECT_EQ(set.source, std::string("iconv:") + c.name);
        left_out_counts expected = count_left_out(c.name, c.type);
        EXPECT_EQ(set.beyond_bmp, expected.beyond_bmp);
        EXPECT_EQ(set.several_code_points, expected.several_code_points);
        if (c.type == dadeze::TABLE_SBCS) {
            EXPECT_EQ(set.written_as_several, expected.written_as_several);
        }
        std::string summary = dadeze::sources::skipped_summary(set);
        if (std::string(c.name) == "IBM037") {
            EXPECT_EQ(summary, "");
            continue;
        }
        EXPECT_GT(set.beyond_bmp + set.several_code_points + set.written_as_several, 0u);
        if (std::string(c.name) == "BIG5-HKSCS") {
            EXPECT_EQ(set.several_code_points, 4u);  // glibc 2.36
        }
        if (set.beyond_bmp != 0) {
            EXPECT_NE(summary.find(std::to_string(set.beyond_bmp) + " beyond the BMP"), std::string::npos) << summary;
        }
        if (set.several_code_points != 0) {
            EXPECT_NE(summary.find(std::to_string(set.several_code_points) + " of several code points"),
                      std::string::npos)
                << summary;
        }
    }
}

TEST(IconvSource, ReportsWhatItCannotRead) {
    struct bad {
        const char *name;
        std::optional<uint16_t> type;
        const char *message_part;
    };
    const bad cases[] = {
        {"NO-SUCH-CODE-SET", std::nullopt, "does not know"},
        {"GB18030", std::nullopt, "one length per first byte"},  // 0x81 starts 2- and 4-byte characters
        {"ISO-2022-JP", std::nullopt, "escape sequences"},
        {"CP932", dadeze::TABLE_SBCS, "cannot be a single-byte table"},
        {"CP1252", uint16_t{9}, "not one of"},
    };
    for (const bad &c : cases) {
        code_set_description d;
        std::string error;
        EXPECT_FALSE(dadeze::sources::read_iconv_code_set(c.name, c.type, &d, &error)) << c.name;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
