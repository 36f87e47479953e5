// Every table of the default set, loaded through libdadeze.so exactly as a host loads it, converts
// every BMP value and every valid byte sequence as glibc's iconv does for the same code set. The
// kinds of difference that a table cannot avoid are named below with their reason and counted in
// the output; any other difference fails the test with the first cases.
#include <gtest/gtest.h>

#include <iconv.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "support/default_set_list.h"
#include "support/engine_driver.h"
#include "support/table_files.h"
#include "table_builder/table_reader.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

using dadeze::testing::default_set_entry;

const char *UCS2_HOST = std::endian::native == std::endian::little ? "UCS-2LE" : "UCS-2BE";

bool iconv_knows(const std::string &name) {
    iconv_t cd = iconv_open(UCS2_HOST, name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

bool source_available(const default_set_entry &t) {
    if (t.source.rfind("charmap:", 0) == 0) {
        std::string file = std::string(DADEZE_CHARMAP_DIR) + "/" + t.source.substr(8);
        return fs::exists(file) || fs::exists(file + ".gz");
    }
    return iconv_knows(t.source.substr(6));
}

// One conversion's outcome: the output, or failure.
struct outcome {
    bool ok = false;
    bytes out;
    bool operator==(const outcome &o) const { return ok == o.ok && (!ok || out == o.out); }
};

std::string show(const outcome &o, bool units) {
    if (!o.ok) return "error";
    if (!units) return dadeze::testing::hex(o.out);
    std::string s;
    char piece[8];
    for (size_t i = 0; i + 1 < o.out.size(); i += 2) {
        uint16_t u;
        std::memcpy(&u, &o.out[i], 2);
        std::snprintf(piece, sizeof piece, "%sU+%04X", s.empty() ? "" : " ", u);
        s += piece;
    }
    return s;
}

// Converts all of `in` and then closes the shift state, as a host ends a text.
outcome through_iconv(iconv_t cd, const bytes &in) {
    unsigned char buffer[64];
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(buffer);
    size_t ol = sizeof buffer;
    outcome o;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    o.ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
           iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    if (o.ok) o.out.assign(buffer, reinterpret_cast<unsigned char *>(op));
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return o;
}

outcome through_module(converter_handle *h, const bytes &in) {
    unsigned char buffer[64];
    const unsigned char *ip = in.data();
    size_t il = in.size();
    unsigned char *op = buffer;
    size_t ol = sizeof buffer;
    outcome o;
    o.ok = h->desc.exec(h, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
           h->desc.exec(h, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    if (o.ok) o.out.assign(buffer, op);
    if (!o.ok) {
        // Leave the converter in its initial state for the next case.
        op = buffer;
        ol = sizeof buffer;
        h->desc.exec(h, nullptr, nullptr, &op, &ol);
    }
    return o;
}

bytes unit_bytes(uint16_t u) {
    bytes b(2);
    std::memcpy(b.data(), &u, 2);
    return b;
}

size_t longest_character(const std::string &type) {
    if (type == "sbcs") return 1;
    if (type == "mbcs") return 32;
    return type == "sosi" ? 4 : 2;  // stateful: SO, two code bytes, SI
}

struct comparison {
    std::vector<std::string> unexplained;
    std::map<std::string, size_t> explained;  // reason -> cases
    size_t compared = 0;

    void differ(const std::string &what, const outcome &module, const outcome &glibc, bool units,
                const std::string &reason) {
        if (!reason.empty()) {
            ++explained[reason];
            return;
        }
        if (unexplained.size() < 12)
            unexplained.push_back(what + ": dadeze " + show(module, units) + ", glibc " + show(glibc, units));
        else if (unexplained.size() == 12) unexplained.push_back("...");
    }
};

constexpr char SEVERAL_CHARACTERS[] =
    "glibc writes several characters (a base letter and combining marks) for one UCS-2 value; a table holds "
    "one character per value, so the module reports the value as unmappable";

constexpr char READ_AS_SEVERAL[] =
    "glibc reads one character as several code points (a letter and a combining mark); a UCS-2 table "
    "maps a character to one value, so the module reports the sequence as invalid";

// Whether a tiny table opens and converts at all: when not, every comparison would fail alike.
bool module_converts() {
    static const bool converts = [] {
        dadeze::testing::default_set_module &m = dadeze::testing::module_for_default_set();
        if (!m.loaded) return false;
        dadeze::testing::temp_table_dir probe;
        dadeze::build::code_set_description d;
        d.table_type = dadeze::TABLE_SBCS;
        d.mappings = {{{0x41}, 0x41, dadeze::build::precision::both}};
        probe.write_table("PROBE", d);
        dadeze::testing::scoped_env locpath("LOCPATH", probe.root());
        int error_number = 0;
        converter_handle *h = dadeze::host::open_converter(m.module, "PROBE@sub=no", nullptr, &error_number);
        if (h == nullptr) return false;
        outcome o = through_module(h, unit_bytes(0x41));
        dadeze::host::close_converter(m.module, h);
        return o.ok && o.out == bytes{0x41};
    }();
    return converts;
}

class DefaultTable : public ::testing::TestWithParam<default_set_entry> {};

TEST_P(DefaultTable, ConvertsAsGlibcIconvDoes) {
    const default_set_entry &t = GetParam();
    std::string tables = DADEZE_DEFAULT_TABLES_DIR;
    std::string path = tables + "/zoruconvTab/" + t.name;
    if (!fs::exists(path)) {
        ASSERT_FALSE(source_available(t)) << t.name << " was not built although " << t.source << " is available";
        GTEST_SKIP() << t.name << ": this machine has no " << t.source << ", so the build skipped the table";
    }
    if (!iconv_knows(t.peer)) GTEST_SKIP() << t.name << ": the system iconv does not know " << t.peer;
    dadeze::testing::default_set_module &m = dadeze::testing::module_for_default_set();
    ASSERT_EQ(m.error, "");
    ASSERT_TRUE(module_converts()) << "the module does not open and convert a one-character table";

    dadeze::testing::scoped_env locpath("LOCPATH", tables);
    converter_handle *from = nullptr, *to = nullptr;
    std::string open_error;
    ASSERT_TRUE(dadeze::testing::open_both_directions(m.module, t.name, &from, &to, &open_error)) << open_error;
    iconv_t glibc_from = iconv_open(t.peer.c_str(), UCS2_HOST);
    iconv_t glibc_to = iconv_open(UCS2_HOST, t.peer.c_str());
    ASSERT_NE(glibc_from, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(glibc_to, reinterpret_cast<iconv_t>(-1));

    comparison c;
    char what[64];
    // From UCS-2: every BMP value.
    for (uint32_t u = 0; u < 0x10000; ++u) {
        bytes in = unit_bytes(static_cast<uint16_t>(u));
        outcome ours = through_module(from, in), theirs = through_iconv(glibc_from, in);
        ++c.compared;
        if (ours == theirs) continue;
        std::snprintf(what, sizeof what, "from U+%04X", u);
        std::string reason;
        if (!ours.ok && theirs.ok && theirs.out.size() > longest_character(t.type)) reason = SEVERAL_CHARACTERS;
        c.differ(what, ours, theirs, false, reason);
    }

    // To UCS-2: every sequence that either side reads as characters. All one- and two-byte
    // sequences; three-byte sequences after every first byte that starts three-byte characters in
    // the table or that glibc holds back as incomplete after two bytes; four-byte sequences after
    // every three bytes that begin a four-byte character of the table or that glibc holds back;
    // for the stateful type every single byte and every pair between SO and SI.
    bytes image;
    {
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_TRUE(dadeze::validate_table_image(image.data(), image.size()));
    std::vector<bytes> sequences;
    for (unsigned b = 0; b < 256; ++b)
        if (t.type != "sosi" || (b != 0x0E && b != 0x0F)) sequences.push_back({static_cast<unsigned char>(b)});
    std::vector<bool> three(256, false);
    if (t.type != "sbcs") {
        for (unsigned a = 0; a < 256; ++a) {
            for (unsigned b = 0; b < 256; ++b) {
                auto ca = static_cast<unsigned char>(a), cb = static_cast<unsigned char>(b);
                if (t.type == "sosi") {
                    if (a != 0x0E && a != 0x0F && b != 0x0E && b != 0x0F) sequences.push_back({0x0E, ca, cb, 0x0F});
                    continue;
                }
                sequences.push_back({ca, cb});
                if (t.type == "mbcs" && dadeze::byte_class(image.data(), a) == 3) three[a] = true;
            }
        }
    }
    // glibc holds a sequence back when it begins a longer character at its first byte.
    auto held_back = [&](const bytes &s) {
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(s.data()));
        size_t il = s.size();
        char out[16];
        char *op = out;
        size_t ol = sizeof out;
        iconv(glibc_to, nullptr, nullptr, nullptr, nullptr);
        bool incomplete =
            iconv(glibc_to, &ip, &il, &op, &ol) == static_cast<size_t>(-1) && errno == EINVAL && il == s.size();
        iconv(glibc_to, nullptr, nullptr, nullptr, nullptr);
        return incomplete;
    };
    std::set<bytes> four;  // three-byte beginnings of four-byte characters
    if (t.type == "mbcs")
        for (const auto &[b, u] : dadeze::build::read_table_contents(image.data()).to_ucs)
            if (b.size() == 4) four.insert(bytes(b.begin(), b.begin() + 3));
    auto compare_to_ucs = [&](const bytes &s) {
        outcome ours = through_module(to, s), theirs = through_iconv(glibc_to, s);
        ++c.compared;
        if (!theirs.ok && t.type == "mbcs" && (s.size() == 2 || s.size() == 3) && held_back(s)) {
            if (s.size() == 2) three[s[0]] = true;
            if (s.size() == 3) four.insert(s);
        }
        if ((!ours.ok && !theirs.ok) || ours == theirs) return;
        // One character of glibc's (no shorter beginning of it reads) that comes out as several units.
        std::string reason;
        if (!ours.ok && theirs.ok && theirs.out.size() >= 4 &&
            (t.type == "sosi" || !through_iconv(glibc_to, bytes(s.begin(), s.end() - 1)).ok))
            reason = READ_AS_SEVERAL;
        c.differ("to " + dadeze::testing::hex(s), ours, theirs, true, reason);
    };
    for (const bytes &s : sequences) compare_to_ucs(s);
    for (unsigned a = 0; a < 256; ++a) {
        if (!three[a]) continue;
        for (unsigned b = 0; b < 65536; ++b)
            compare_to_ucs(
                {static_cast<unsigned char>(a), static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)});
    }
    for (bytes s : four) {
        s.push_back(0);
        for (unsigned b = 0; b < 256; ++b) {
            s.back() = static_cast<unsigned char>(b);
            compare_to_ucs(s);
        }
    }

    iconv_close(glibc_from);
    iconv_close(glibc_to);
    EXPECT_EQ(dadeze::host::close_converter(m.module, from), 0);
    EXPECT_EQ(dadeze::host::close_converter(m.module, to), 0);

    std::printf("%s (from %s) against glibc %s: %zu cases compared\n", t.name.c_str(), t.source.c_str(), t.peer.c_str(),
                c.compared);
    for (const auto &[reason, count] : c.explained)
        std::printf("  %zu cases differ, as expected: %s\n", count, reason.c_str());
    std::string report;
    for (const std::string &line : c.unexplained) report += "  " + line + "\n";
    EXPECT_TRUE(c.unexplained.empty()) << t.name << " differs from glibc " << t.peer << ":\n" << report;
}

// Every alias in the list reaches a table of the set through the module's own search. Opened
// without substitution: a set with no character for U+001A (braille, ISO_11548-1) has no
// substitution bytes to open with otherwise.
TEST(DefaultTableAliases, EveryAliasOpensItsTable) {
    dadeze::testing::default_set_module &m = dadeze::testing::module_for_default_set();
    ASSERT_EQ(m.error, "");
    ASSERT_TRUE(module_converts()) << "the module does not open and convert a one-character table";
    std::string tables = DADEZE_DEFAULT_TABLES_DIR;
    dadeze::testing::scoped_env locpath("LOCPATH", tables);
    std::vector<std::string> failed;
    size_t opened = 0;
    for (const default_set_entry &t : dadeze::testing::read_default_set_list()) {
        if (!fs::exists(tables + "/zoruconvTab/" + t.name)) continue;
        for (const std::string &alias : t.aliases) {
            int error_number = 0;
            std::string name = alias + "@sub=no";
            converter_handle *h = dadeze::host::open_converter(m.module, name.c_str(), nullptr, &error_number);
            if (h == nullptr) {
                failed.push_back(alias + " (" + t.name + "): errno " + std::to_string(error_number));
                continue;
            }
            ++opened;
            dadeze::host::close_converter(m.module, h);
        }
    }
    EXPECT_GT(opened, 0u);
    std::string report;
    for (const std::string &f : failed) report += "  " + f + "\n";
    EXPECT_TRUE(failed.empty()) << "aliases that do not open:\n" << report;
}

// The tables from ICU are compared with ICU in icu_tables_test.
std::vector<default_set_entry> glibc_compared() {
    std::vector<default_set_entry> tables = dadeze::testing::read_default_set_list();
    std::erase_if(tables, [](const default_set_entry &t) { return t.source.rfind("icu:", 0) == 0; });
    return tables;
}

INSTANTIATE_TEST_SUITE_P(Set, DefaultTable, ::testing::ValuesIn(glibc_compared()),
                         dadeze::testing::default_set_test_name);

}  // namespace
