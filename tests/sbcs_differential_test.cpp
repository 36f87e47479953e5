// Single-byte code sets imported from the system iconv, built with the table builder and driven
// through the built library's four entries: every byte and every BMP value must convert as glibc
// iconv converts it, in one call and in randomly split pieces with small output rooms.
#include <gtest/gtest.h>
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "host/host_loader.h"
#include "interface/context.h"
#include "support/engine_driver.h"
#include "support/table_files.h"
#include "table_sources/compile.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using bytes = std::vector<unsigned char>;

constexpr unsigned char SUBCHAR = 0x7F;  // given as \x7f, so the expected bytes do not depend on a default
// How the plain entries report failure, as iconv does; the reason is then in the handle's
// desc.error.
constexpr size_t PLAIN_FAIL = static_cast<size_t>(-1);

// glibc's answer for each byte and each BMP value, one character per call.
struct reference {
    // Indexed by byte; empty where glibc refuses the byte or does not give exactly one unit for
    // it.
    std::array<std::optional<uint16_t>, 256> to_ucs;
    std::vector<std::optional<unsigned char>> from_ucs = std::vector<std::optional<unsigned char>>(0x10000);
};

// Converts one character on its own. True means that glibc took the whole input and reported no
// error; out is written only then, so callers must test the result before they look at out.
bool glibc_convert(iconv_t cd, const bytes &in, bytes *out) {
    // Puts the descriptor back into its initial state. It is reused for thousands of characters,
    // and one that failed must not influence the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a pointer to non-const characters although it does not change the input.
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    size_t il = in.size();
    // Ample for one character, which is expected to become one byte or one two-byte unit.
    char buffer[8];
    char *op = buffer;
    size_t ol = sizeof buffer;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    // A call without input writes out whatever the converter still holds back, so nothing of this
    // character goes missing or turns up in a later one.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out->assign(buffer, op);
    return true;
}

reference glibc_reference(const char *name) {
    reference ref;
    // Naming the byte order keeps a byte order mark out of the output and makes the composition
    // below independent of the host. In CP1252 byte 0x80 is the euro sign: the output AC 20
    // becomes 0xAC | 0x20 << 8 = 0x20AC.
    iconv_t to = iconv_open("UCS-2LE", name);
    iconv_t from = iconv_open(name, "UCS-2LE");
    EXPECT_NE(to, reinterpret_cast<iconv_t>(-1));
    EXPECT_NE(from, reinterpret_cast<iconv_t>(-1));
    bytes out;
    for (unsigned b = 0; b < 256; ++b)
        if (glibc_convert(to, {static_cast<unsigned char>(b)}, &out) && out.size() == 2)
            ref.to_ucs[b] = static_cast<uint16_t>(out[0] | out[1] << 8);
    // The reverse direction passes the low byte first to match UCS-2LE, so U+20AC goes in as AC
    // 20. A value that fails or gives more than one byte stays empty and counts as unmappable.
    for (unsigned u = 0; u < 0x10000; ++u)
        if (glibc_convert(from, {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)}, &out) &&
            out.size() == 1)
            ref.from_ucs[u] = out[0];
    iconv_close(to);
    iconv_close(from);
    return ref;
}

// The whole input of each direction and what glibc says it becomes, with substitution both ways.
struct expectation {
    std::vector<uint16_t> all_units;  // 0..0xFFFF
    bytes all_bytes;                  // 0..255
    bytes from_ucs;                   // one byte per unit
    std::vector<uint16_t> to_ucs;     // one unit per byte
    size_t from_substitutions = 0;
    size_t to_substitutions = 0;
};

// Turns the gaps in glibc's answer into substitutions. U+0100 has no byte in CP1252, so it becomes
// SUBCHAR and adds one to from_substitutions.
expectation expected_from(const reference &ref) {
    expectation e;
    for (unsigned u = 0; u < 0x10000; ++u) {
        e.all_units.push_back(static_cast<uint16_t>(u));
        // U+007F may map to this same byte, so the output alone cannot tell a mapping from a
        // substitution; the counts can.
        e.from_ucs.push_back(ref.from_ucs[u].value_or(SUBCHAR));
        e.from_substitutions += !ref.from_ucs[u].has_value();
    }
    for (unsigned b = 0; b < 256; ++b) {
        e.all_bytes.push_back(static_cast<unsigned char>(b));
        e.to_ucs.push_back(ref.to_ucs[b].value_or(UCS_SUBST));
        e.to_substitutions += !ref.to_ucs[b].has_value();
    }
    return e;
}

// Built with shifts and not from memory, so the result is the same on any host.
bytes big_endian(const std::vector<uint16_t> &units) {
    bytes out;
    for (uint16_t u : units) {
        out.push_back(static_cast<unsigned char>(u >> 8));
        out.push_back(static_cast<unsigned char>(u));
    }
    return out;
}

// Picks the input piece and the output room of each call; one call for everything without a generator.
struct splitter {
    // Not owned. Null selects the single call; otherwise each piece and room drawn advances the
    // caller's generator, even though the methods are const.
    std::mt19937 *rng;
    // Draws 1 to 40 units and never more than is left. With 6 bytes left and a unit of 2, a draw
    // of 10 asks for 20 bytes and gets 6. Pieces are whole units, so no unit is cut in two.
    size_t piece(size_t left, size_t unit) const {
        if (rng == nullptr) return left;
        return std::min(left, std::uniform_int_distribution<size_t>(1, 40)(*rng) * unit);
    }
    // The lower bound must be the size of one output character. A smaller room could bring E2BIG
    // without any progress, and the driving loops would never end.
    size_t room(size_t whole, size_t low) const {
        return rng == nullptr ? whole : std::uniform_int_distribution<size_t>(low, 7)(*rng);
    }
};

struct outcome {
    // Bytes in both directions; units are stored in host order, so one comparison serves the plain
    // and the counting entries.
    bytes output;
    size_t substitutions = 0;
};

// A plain-pair entry over `input` as a host drives it: E2BIG empties the output and goes on. Input
// and output sit at odd addresses.
outcome drive_plain(dz_exec_fn entry, converter_handle *h, const bytes &input, size_t in_unit, size_t min_room,
                    const splitter &split) {
    outcome result;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t piece = split.piece(input.size() - pos, in_unit);
        // Each buffer has one byte extra for the odd start. The room for a single call, twice the
        // input plus 2, suffices even when every byte becomes a two-byte unit.
        bytes in_store(piece + 1), out_store(split.room(2 * input.size() + 2, min_room) + 1);
        std::memcpy(in_store.data() + 1, input.data() + pos, piece);
        const unsigned char *in = in_store.data() + 1;
        unsigned char *out = out_store.data() + 1;
        size_t inleft = piece, outleft = out_store.size() - 1;
        size_t rc = entry(h, &in, &inleft, &out, &outleft);
        // Collected before the result is looked at, because a call that ends in E2BIG has already
        // converted part of its piece.
        result.output.insert(result.output.end(), out_store.data() + 1, out);
        // Advances by what the entry consumed, not by the piece offered; the remainder is offered
        // again with the next piece.
        pos += piece - inleft;
        if (rc == PLAIN_FAIL) {
            if (h->desc.error != E2BIG) {
                ADD_FAILURE() << "error " << h->desc.error << " at input byte " << pos;
                return result;
            }
        } else {
            // On success the return value is the number of substitutions made in this call.
            result.substitutions += rc;
        }
    }
    return result;
}

// The counting pair; units through uint16_t pointers, its UCS-2 counts in units.
outcome drive_uconv_from(converter_handle *h, const std::vector<uint16_t> &input, const splitter &split) {
    outcome result;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t piece = split.piece(input.size() - pos, 1);
        bytes out_store(split.room(input.size(), 1));
        const uint16_t *in = input.data() + pos;
        unsigned char *out = out_store.data();
        size_t inleft = piece, outleft = out_store.size();
        // The entry has to overwrite this. If it did not, the -1 would spoil the total.
        int subst = -1;
        int rc = h->uconv_from_ucs(h, &in, &inleft, &out, &outleft, &subst);
        result.output.insert(result.output.end(), out_store.data(), out);
        // Added whatever the result, since this interface returns its error separately and reports
        // the count even with E2BIG.
        result.substitutions += static_cast<size_t>(subst);
        pos += piece - inleft;
        if (rc != 0 && rc != E2BIG) {
            ADD_FAILURE() << "result " << rc << " at unit " << pos;
            return result;
        }
    }
    return result;
}

outcome drive_uconv_to(converter_handle *h, const bytes &input, const splitter &split) {
    outcome result;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t piece = split.piece(input.size() - pos, 1);
        // Here the room is counted in units, so a minimum of 1 already holds a whole character.
        std::vector<uint16_t> out_store(split.room(input.size(), 1));
        const unsigned char *in = input.data() + pos;
        uint16_t *out = out_store.data();
        size_t inleft = piece, outleft = out_store.size();
        int subst = -1;
        int rc = h->uconv_to_ucs(h, &in, &inleft, &out, &outleft, &subst);
        for (const uint16_t *p = out_store.data(); p != out; ++p) {
            unsigned char pair[2];
            // Copies the unit as it lies in memory, which gives the host byte order that the
            // expected bytes use.
            std::memcpy(pair, p, 2);
            result.output.insert(result.output.end(), pair, pair + 2);
        }
        result.substitutions += static_cast<size_t>(subst);
        pos += piece - inleft;
        if (rc != 0 && rc != E2BIG) {
            ADD_FAILURE() << "result " << rc << " at byte " << pos;
            return result;
        }
    }
    return result;
}

// The first differing item, for the failure message.
std::string first_difference(const bytes &got, const bytes &want, size_t item) {
    // An empty string means equal, so the tests compare with "" and a failure prints the
    // description.
    if (got == want) return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Goes back to the start of the item: with two-byte items, a difference at byte 5 gives i = 4,
    // which is item 2.
    i -= i % item;
    // Both ends are clamped to the size, so when one side is shorter its slice comes out short or
    // empty instead of reading past the end.
    auto slice = [&](const bytes &b) {
        return hex(bytes(b.begin() + static_cast<long>(std::min(i, b.size())),
                         b.begin() + static_cast<long>(std::min(i + item, b.size()))));
    };
    return "item " + std::to_string(i / item) + ": got " + slice(got) + ", want " + slice(want) + " (sizes " +
           std::to_string(got.size()) + " and " + std::to_string(want.size()) + ")";
}

class SbcsDifferential : public ::testing::TestWithParam<const char *> {
  protected:
    // Runs once for the suite, so both tables are built and the module is loaded a single time for
    // all tests and both parameters.
    static void SetUpTestSuite() {
        dir_ = new temp_table_dir;
        // These names must cover the values given to INSTANTIATE_TEST_SUITE_P, because each test
        // opens its parameter as a table in this directory.
        for (const char *name : {"CP1252", "IBM037"}) {
            sources::compiled_table compiled =
                sources::compile({sources::table_source::iconv, name, {}}, {TABLE_SBCS, {}});
            ASSERT_TRUE(compiled.ok()) << name << ": " << compiled.error;
            dir_->write_file(name, compiled.image);
        }
        module_ = new host::loaded_module;
        std::string error;
        ASSERT_TRUE(host::load_module(DADEZE_MODULE_PATH, module_, &error)) << error;
    }
    static void TearDownTestSuite() {
        // The module is unloaded while its record still exists; the record and the directory go
        // afterwards.
        host::unload_module(module_);
        delete module_;
        delete dir_;
    }
    converter_handle *open(const std::string &modifiers) {
        // LOCPATH points to the built tables just while the converter is being opened and is left
        // again when this function returns.
        scoped_env locpath("LOCPATH", dir_->root());
        int error = 0;
        converter_handle *h = host::open_converter(*module_, (GetParam() + modifiers).c_str(), nullptr, &error);
        // A fatal assertion cannot be used in a function that returns a value, so the callers
        // check for null themselves.
        EXPECT_NE(h, nullptr) << GetParam() << modifiers << ": error " << error;
        return h;
    }
    void close(converter_handle *h) { EXPECT_EQ(host::close_converter(*module_, h), 0); }

    static temp_table_dir *dir_;
    static host::loaded_module *module_;
};
temp_table_dir *SbcsDifferential::dir_ = nullptr;
host::loaded_module *SbcsDifferential::module_ = nullptr;

TEST_P(SbcsDifferential, EveryByteAndEveryBmpValueThroughTheFourEntries) {
    const expectation e = expected_from(glibc_reference(GetParam()));
    const bytes want_to = units_to_bytes(e.to_ucs);
    const bytes units_host = units_to_bytes(e.all_units);
    // The subchar must equal SUBCHAR, from which the expected bytes are made; change both
    // together.
    converter_handle *h = open("@sub=yes,subchar=\\x7f");
    ASSERT_NE(h, nullptr);
    std::mt19937 rng(20240601);
    // The cast gives both list elements the same type, which the braced list needs. The null round
    // comes first and runs everything in one call.
    for (std::mt19937 *generator : {static_cast<std::mt19937 *>(nullptr), &rng}) {
        SCOPED_TRACE(generator == nullptr ? "one call" : "random pieces, rooms of 1 to 7");
        const splitter split{generator};
        outcome got = drive_plain(_iconv_from_ucs, h, units_host, 2, 1, split);
        EXPECT_EQ(first_difference(got.output, e.from_ucs, 1), "") << "_iconv_from_ucs";
        if (generator == nullptr) {
            EXPECT_EQ(got.substitutions, e.from_substitutions);
        }
        got = drive_uconv_from(h, e.all_units, split);
        EXPECT_EQ(first_difference(got.output, e.from_ucs, 1), "") << "_uconv_from_ucs";
        if (generator == nullptr) {
            EXPECT_EQ(got.substitutions, e.from_substitutions);
        }
        // A plain call that ends in E2BIG returns -1, so its substitutions are not reported.
        got = drive_plain(_iconv_to_ucs, h, e.all_bytes, 1, 2, split);
        EXPECT_EQ(first_difference(got.output, want_to, 2), "") << "_iconv_to_ucs";
        if (generator == nullptr) {
            EXPECT_EQ(got.substitutions, e.to_substitutions);
        }
        got = drive_uconv_to(h, e.all_bytes, split);
        EXPECT_EQ(first_difference(got.output, want_to, 2), "") << "_uconv_to_ucs";
        // Checked in both rounds, as drive_uconv_to also adds the counts of calls that ran out of
        // room.
        EXPECT_EQ(got.substitutions, e.to_substitutions);
    }
    close(h);
}

// Without substitution every value glibc cannot convert stops the conversion, and only those.
TEST_P(SbcsDifferential, UnmappableStopsWhereGlibcFails) {
    const reference ref = glibc_reference(GetParam());
    converter_handle *h = open("@sub=no");
    ASSERT_NE(h, nullptr);
    // Shared by both loops, so a badly wrong table reports five differences and not thousands; if
    // the first loop reaches five, the second does not run.
    size_t differences = 0;
    for (unsigned u = 0; u < 0x10000 && differences < 5; ++u) {
        const uint16_t unit = static_cast<uint16_t>(u);
        const uint16_t *in = &unit;
        size_t inleft = 1, outleft = 1;
        unsigned char byte = 0;
        unsigned char *out = &byte;
        int subst = 0;
        const int rc = h->uconv_from_ucs(h, &in, &inleft, &out, &outleft, &subst);
        const int want = ref.from_ucs[u] ? 0 : EILSEQ;
        // The reference is dereferenced only if rc equals want and is 0, and want is 0 only where
        // glibc has an answer.
        if (rc != want || (rc == 0 && byte != *ref.from_ucs[u])) {
            ++differences;
            ADD_FAILURE() << "U+" << std::hex << u << ": result " << std::dec << rc << " byte " << hex({byte})
                          << ", glibc " << (ref.from_ucs[u] ? hex({*ref.from_ucs[u]}) : "unmappable");
        }
    }
    for (unsigned b = 0; b < 256 && differences < 5; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        const unsigned char *in = &byte;
        size_t inleft = 1, outleft = 1;
        uint16_t unit = 0;
        uint16_t *out = &unit;
        int subst = 0;
        const int rc = h->uconv_to_ucs(h, &in, &inleft, &out, &outleft, &subst);
        const int want = ref.to_ucs[b] ? 0 : EILSEQ;
        if (rc != want || (rc == 0 && unit != *ref.to_ucs[b])) {
            ++differences;
            ADD_FAILURE() << "byte " << hex({byte}) << ": result " << rc << " U+" << std::hex << unit;
        }
    }
    close(h);
}

// The two bytes of each unit exchanged.
bytes pairs_swapped(bytes b) {
    // Works on its own copy. The bytes 01 02 03 04 become 02 01 04 03, and an odd last byte would
    // stay where it is.
    for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

// The other byte order on the UCS-2 side, over the whole BMP in one plain call each way.
TEST_P(SbcsDifferential, OtherByteOrderOverTheWholeRange) {
    const expectation e = expected_from(glibc_reference(GetParam()));
    const bool little = std::endian::native == std::endian::little;
    // Asks for the order the host does not use, so the converter really has to exchange bytes.
    converter_handle *h = open(little ? "@sub=yes,subchar=\\x7f,endian=big" : "@sub=yes,subchar=\\x7f,endian=little");
    ASSERT_NE(h, nullptr);
    // On a little-endian host the big-endian bytes are already the foreign order, with U+20AC as
    // 20 AC; on a big-endian host they are swapped to AC 20.
    const bytes foreign = little ? big_endian(e.all_units) : pairs_swapped(big_endian(e.all_units));
    const splitter one_call{nullptr};
    outcome got = drive_plain(_iconv_from_ucs, h, foreign, 2, 1, one_call);
    EXPECT_EQ(first_difference(got.output, e.from_ucs, 1), "") << "_iconv_from_ucs";
    // Substituted units are swapped along with the mapped ones, because the replacement must be
    // written in the requested order too.
    const bytes want_to = pairs_swapped(units_to_bytes(e.to_ucs));
    got = drive_plain(_iconv_to_ucs, h, e.all_bytes, 1, 2, one_call);
    EXPECT_EQ(first_difference(got.output, want_to, 2), "") << "_iconv_to_ucs";
    close(h);
}

INSTANTIATE_TEST_SUITE_P(Imported, SbcsDifferential, ::testing::Values("CP1252", "IBM037"));

}  // namespace
