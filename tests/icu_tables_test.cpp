// Every ICU-sourced table of the default set, loaded through libdadeze.so exactly as a host loads
// it, converts as its ICU converter does (ucnv, fallbacks on, stopping at what it cannot
// convert): every BMP value from UCS, every byte sequence that either side reads as a character
// (or, for the stateful sets, every single byte and every pair between SO and SI) to UCS, and a
// whole text of every convertible value, each after a single-byte character, in both directions,
// so that the shift state of the stateful sets is carried across characters as ICU carries it.
// Two kinds of difference are allowed, both beyond what a table can express: a sequence that
// ICU reads as a code point beyond U+FFFF or as several code points, and a default-ignorable
// code point (U+00AD, U+200B, ...) that ICU cannot map and so writes as nothing.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "support/default_set_list.h"
#include "support/engine_driver.h"
#include "support/table_files.h"

namespace {

namespace fs = std::filesystem;
using dadeze::testing::default_set_entry;
using bytes = std::vector<unsigned char>;
using units = std::vector<uint16_t>;

constexpr size_t LONGEST_SEQUENCE = 4;

std::vector<default_set_entry> icu_tables() {
    std::vector<default_set_entry> tables;
    for (const default_set_entry &e : dadeze::testing::read_default_set_list())
        if (e.source.rfind("icu:", 0) == 0) tables.push_back(e);
    return tables;
}

std::string peer_name(const default_set_entry &e) { return e.peer.substr(e.peer.find(':') + 1); }

enum class result { converted, incomplete, invalid };

struct outcome {
    result kind = result::invalid;
    units out_units;  // to UCS
    bytes out_bytes;  // from UCS
};

// The ICU side: one converter with the stop callbacks, fallbacks on.
struct icu_peer {
    UConverter *cnv = nullptr;
    explicit icu_peer(const std::string &name) {
        UErrorCode status = U_ZERO_ERROR;
        cnv = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status)) {
            if (cnv != nullptr) ucnv_close(cnv);
            cnv = nullptr;
            return;
        }
        ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setFallback(cnv, true);
    }
    ~icu_peer() {
        if (cnv != nullptr) ucnv_close(cnv);
    }
    icu_peer(const icu_peer &) = delete;
    icu_peer &operator=(const icu_peer &) = delete;

    outcome to_ucs(const bytes &in) const {
        std::vector<UChar> room(in.size() * 2 + 8);
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(cnv, room.data(), static_cast<int32_t>(room.size()),
                                  reinterpret_cast<const char *>(in.data()), static_cast<int32_t>(in.size()), &status);
        outcome o;
        o.kind = status == U_TRUNCATED_CHAR_FOUND ? result::incomplete
                 : U_FAILURE(status)              ? result::invalid
                                                  : result::converted;
        if (o.kind == result::converted) o.out_units.assign(room.begin(), room.begin() + n);
        return o;
    }
    outcome from_ucs(const units &in) const {
        bytes room(in.size() * 4 + 8);
        UErrorCode status = U_ZERO_ERROR;
        int32_t n =
            ucnv_fromUChars(cnv, reinterpret_cast<char *>(room.data()), static_cast<int32_t>(room.size()),
                            reinterpret_cast<const UChar *>(in.data()), static_cast<int32_t>(in.size()), &status);
        outcome o;
        o.kind = U_FAILURE(status) ? result::invalid : result::converted;
        if (o.kind == result::converted) o.out_bytes.assign(room.begin(), room.begin() + n);
        return o;
    }
};

// The module side: converts all of `in` and closes the shift state, as a host ends a text; after
// a failure the converter is put back into its initial state.
outcome through_module(converter_handle *h, const unsigned char *in, size_t length, size_t room_size) {
    bytes room(room_size);
    const unsigned char *ip = in;
    size_t il = length;
    unsigned char *op = room.data();
    size_t ol = room.size();
    outcome o;
    errno = 0;
    bool ok = h->desc.exec(h, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    int error_number = errno;
    ok = ok && h->desc.exec(h, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    if (!ok) {
        o.kind = error_number == EINVAL ? result::incomplete : result::invalid;
        op = room.data();
        ol = room.size();
        h->desc.exec(h, nullptr, nullptr, &op, &ol);
        return o;
    }
    o.kind = result::converted;
    room.resize(static_cast<size_t>(op - room.data()));
    o.out_bytes = room;
    return o;
}

outcome module_to_ucs(converter_handle *h, const bytes &in) {
    outcome o = through_module(h, in.data(), in.size(), in.size() * 2 + 8);
    o.out_units.resize(o.out_bytes.size() / 2);
    if (!o.out_units.empty()) std::memcpy(o.out_units.data(), o.out_bytes.data(), o.out_units.size() * 2);
    o.out_bytes.clear();
    return o;
}

outcome module_from_ucs(converter_handle *h, const units &in) {
    return through_module(h, reinterpret_cast<const unsigned char *>(in.data()), in.size() * 2, in.size() * 4 + 8);
}

std::string show_units(const outcome &o) {
    if (o.kind != result::converted) return o.kind == result::incomplete ? "incomplete" : "error";
    std::string s;
    char piece[8];
    for (uint16_t u : o.out_units) {
        std::snprintf(piece, sizeof piece, "%sU+%04X", s.empty() ? "" : " ", u);
        s += piece;
    }
    return s;
}

std::string show_bytes(const outcome &o) {
    if (o.kind != result::converted) return "error";
    return dadeze::testing::hex(o.out_bytes);
}

// A result that a UCS-2 table cannot hold.
bool beyond_a_table(const outcome &o) { return o.kind == result::converted && o.out_units.size() > 1; }

struct comparison {
    std::vector<std::string> unexplained;
    size_t compared = 0, not_holdable = 0, written_as_nothing = 0;
    void differ(const std::string &line) {
        if (unexplained.size() < 12) unexplained.push_back(line);
        else if (unexplained.size() == 12) unexplained.push_back("...");
    }
};

// Compares one byte sequence; true when the walk should go on below it.
bool compare_sequence(converter_handle *to, const icu_peer &icu, const bytes &s, comparison *c) {
    outcome ours = module_to_ucs(to, s), theirs = icu.to_ucs(s);
    ++c->compared;
    bool ours_done = ours.kind == result::converted, theirs_done = theirs.kind == result::converted;
    if (ours_done && theirs_done && ours.out_units == theirs.out_units) return false;
    if (!ours_done && !theirs_done) return ours.kind == result::incomplete || theirs.kind == result::incomplete;
    if (!ours_done && beyond_a_table(theirs)) {
        ++c->not_holdable;
        return false;
    }
    c->differ("to " + dadeze::testing::hex(s) + ": dadeze " + show_units(ours) + ", ICU " + show_units(theirs));
    return false;
}

void walk(converter_handle *to, const icu_peer &icu, bytes *prefix, comparison *c) {
    prefix->push_back(0);
    for (unsigned b = 0; b < 256; ++b) {
        prefix->back() = static_cast<unsigned char>(b);
        if (compare_sequence(to, icu, *prefix, c) && prefix->size() < LONGEST_SEQUENCE) walk(to, icu, prefix, c);
    }
    prefix->pop_back();
}

class IcuTable : public ::testing::TestWithParam<default_set_entry> {};

TEST_P(IcuTable, ConvertsAsIcuDoes) {
    const default_set_entry &t = GetParam();
    std::string tables = DADEZE_DEFAULT_TABLES_DIR;
    icu_peer icu(peer_name(t));
    if (!fs::exists(tables + "/zoruconvTab/" + t.name)) {
        icu_peer source(t.source.substr(4));
        ASSERT_EQ(source.cnv, nullptr) << t.name << " was not built although ICU has " << t.source;
        GTEST_SKIP() << t.name << ": ICU on this machine has no " << t.source << ", so the build skipped the table";
    }
    ASSERT_NE(icu.cnv, nullptr) << "ICU cannot open " << t.peer;
    dadeze::testing::default_set_module &m = dadeze::testing::module_for_default_set();
    ASSERT_TRUE(m.loaded) << m.error;

    dadeze::testing::scoped_env locpath("LOCPATH", tables);
    converter_handle *from = nullptr, *to = nullptr;
    std::string open_error;
    ASSERT_TRUE(dadeze::testing::open_both_directions(m.module, t.name, &from, &to, &open_error)) << open_error;

    comparison c;
    char what[64];
    // From UCS: every BMP value; and the text of all that ICU converts, each after the first value
    // that it writes as a single byte (in a stateful set, a change of mode before every character).
    units convertible;
    std::optional<uint16_t> single;
    for (uint32_t u = 0; u < 0x10000; ++u) {
        units in{static_cast<uint16_t>(u)};
        outcome ours = module_from_ucs(from, in), theirs = icu.from_ucs(in);
        ++c.compared;
        if (theirs.kind == result::converted && !theirs.out_bytes.empty()) {
            convertible.push_back(static_cast<uint16_t>(u));
            if (!single && theirs.out_bytes.size() == 1) single = static_cast<uint16_t>(u);
        }
        if (ours.kind == theirs.kind && ours.out_bytes == theirs.out_bytes) continue;
        if (ours.kind != result::converted && theirs.kind == result::converted && theirs.out_bytes.empty()) {
            ++c.written_as_nothing;
            continue;
        }
        std::snprintf(what, sizeof what, "from U+%04X", u);
        c.differ(std::string(what) + ": dadeze " + show_bytes(ours) + ", ICU " + show_bytes(theirs));
    }
    units text;
    for (uint16_t u : convertible) {
        if (single) text.push_back(*single);
        text.push_back(u);
    }
    outcome ours_text = module_from_ucs(from, text), icu_text = icu.from_ucs(text);
    ++c.compared;
    EXPECT_EQ(icu_text.kind, result::converted);
    if (ours_text.kind != icu_text.kind || ours_text.out_bytes != icu_text.out_bytes)
        c.differ("the text of " + std::to_string(text.size()) + " values differs from UCS");

    // To UCS.
    if (t.type == "sosi") {
        for (unsigned a = 0; a < 256; ++a) {
            if (a == 0x0E || a == 0x0F) continue;
            compare_sequence(to, icu, {static_cast<unsigned char>(a)}, &c);
            for (unsigned b = 0; b < 256; ++b)
                if (b != 0x0E && b != 0x0F)
                    compare_sequence(to, icu,
                                     {0x0E, static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0x0F}, &c);
        }
    } else {
        bytes prefix;
        walk(to, icu, &prefix, &c);
    }
    if (icu_text.kind == result::converted) {
        outcome ours_back = module_to_ucs(to, icu_text.out_bytes), icu_back = icu.to_ucs(icu_text.out_bytes);
        ++c.compared;
        EXPECT_EQ(icu_back.kind, result::converted);
        if (ours_back.kind != icu_back.kind || ours_back.out_units != icu_back.out_units)
            c.differ("ICU's bytes of the text read back differently");
    }

    EXPECT_EQ(dadeze::host::close_converter(m.module, from), 0);
    EXPECT_EQ(dadeze::host::close_converter(m.module, to), 0);
    std::printf("%s (from %s) against ICU %s: %zu cases compared\n", t.name.c_str(), t.source.c_str(),
                peer_name(t).c_str(), c.compared);
    if (c.not_holdable != 0)
        std::printf(
            "  %zu sequences differ, as expected: ICU reads them as a code point beyond U+FFFF or as several "
            "code points, which no UCS-2 table holds\n",
            c.not_holdable);
    if (c.written_as_nothing != 0)
        std::printf(
            "  %zu values differ, as expected: ICU writes nothing for a default-ignorable code point it "
            "cannot map, where a table reports it unmappable\n",
            c.written_as_nothing);
    std::string report;
    for (const std::string &line : c.unexplained) report += "  " + line + "\n";
    EXPECT_TRUE(c.unexplained.empty()) << t.name << " differs from ICU " << t.peer << ":\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Set, IcuTable, ::testing::ValuesIn(icu_tables()), dadeze::testing::default_set_test_name);

}  // namespace
