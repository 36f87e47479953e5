// The host layer's probe (host/converter_probe.h) over the four fixture table types through the
// built module: the span and kind of what a converter without substitution refuses, and the
// shift mode read and set through the entries alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze::testing;
using dadeze::host::refusal;

// Writes one table of each type, points LOCPATH at them and loads the built module. Converters
// come from open, which keeps them for TearDown, so a test must not close one itself.
class ConverterProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write_table("SBCSFIX", single_byte_fixture());
        dir.write_table("DBCSFIX", double_byte_fixture());
        dir.write_table("MBCSFIX", multi_byte_fixture());
        dir.write_table("SOSIFIX", stateful_fixture());
        std::string error;
        // A failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) << error;
    }
    void TearDown() override {
        // Converters are closed first, since closing needs the module that made them to be loaded
        // still.
        for (converter_handle *h : handles) dadeze::host::close_converter(module, h);
        dadeze::host::unload_module(&module);
    }
    // The name may carry modifiers after "@". The result can be null, which a test has to check
    // before using it.
    converter_handle *open(const std::string &name, bool to_ucs) {
        int error_number = 0;
        // For "SOSIFIX@sub=no" this gives "SOSIFIX". Without an "@", find returns npos and substr
        // keeps the whole name.
        const std::string table = name.substr(0, name.find('@'));
        converter_handle *h =
            dadeze::host::open_converter(module, name.c_str(), to_ucs ? table.c_str() : nullptr, &error_number);
        // EXPECT because an ASSERT returns without a value and cannot be used in a function that
        // returns a pointer.
        EXPECT_NE(h, nullptr) << "open " << name << ": error " << error_number;
        if (h != nullptr) handles.push_back(h);
        return h;
    }

    temp_table_dir dir;
    // Declared after dir because members are initialised in order of declaration and this one
    // reads dir.root().
    scoped_env locpath{"LOCPATH", dir.root()};
    dadeze::host::loaded_module module;
    std::vector<converter_handle *> handles;
};

// A refused span stops before the first byte that cannot continue the character. In 8F A2 41 the
// 41 cannot follow, so the character is refused with length 2; the same 8F A2 with nothing after
// it is incomplete, since more input could still finish it.
TEST_F(ConverterProbe, RefusedInputEndsBeforeAByteThatCannotContinueIt) {
    const struct {
        const char *what;
        const char *table;
        uint16_t type;
        // The shift mode the input starts in: 1 for double-byte, 0 for single-byte. Only the
        // stateful table has cases with 1.
        int mode;
        const char *input;
        refusal kind;
        // Counts only the refused bytes: in 44 0F C1 it is 1, which leaves the 0F to end
        // double-byte mode.
        size_t length;
    } cases[] = {
        {"single-byte: an unmapped byte", "SBCSFIX", dadeze::TABLE_SBCS, 0, "80 41", refusal::character, 1},
        {"double-byte: a lead byte before a byte that ends no pair", "DBCSFIX", dadeze::TABLE_DBCS, 0, "82 41",
         refusal::character, 1},
        {"double-byte: an unmapped pair of a lead and a trail byte", "DBCSFIX", dadeze::TABLE_DBCS, 0, "82 5F 41",
         refusal::character, 2},
        {"double-byte: an unmapped single byte", "DBCSFIX", dadeze::TABLE_DBCS, 0, "43 41", refusal::character, 1},
        {"double-byte: a lead byte at the end", "DBCSFIX", dadeze::TABLE_DBCS, 0, "82", refusal::incomplete, 1},
        {"multi-byte: a byte that starts no character", "MBCSFIX", dadeze::TABLE_MBCS, 0, "FF 41",
         refusal::no_character, 1},
        {"multi-byte: a second byte outside the node's range", "MBCSFIX", dadeze::TABLE_MBCS, 0, "81 3F",
         refusal::character, 1},
        {"multi-byte: inside the range but unassigned", "MBCSFIX", dadeze::TABLE_MBCS, 0, "81 45 41",
         refusal::character, 2},
        {"multi-byte: a third byte that cannot continue", "MBCSFIX", dadeze::TABLE_MBCS, 0, "8F A2 41",
         refusal::character, 2},
        {"multi-byte: cut off at the end", "MBCSFIX", dadeze::TABLE_MBCS, 0, "8F A2", refusal::incomplete, 2},
        {"stateful: SI in single-byte mode", "SOSIFIX", dadeze::TABLE_SOSI, 0, "0F C1", refusal::shift_byte, 1},
        {"stateful: SO in double-byte mode", "SOSIFIX", dadeze::TABLE_SOSI, 1, "0E 4481", refusal::shift_byte, 1},
        {"stateful: a lead byte before SI, which still ends the mode", "SOSIFIX", dadeze::TABLE_SOSI, 1, "44 0F C1",
         refusal::character, 1},
        {"stateful: a lead byte before SO", "SOSIFIX", dadeze::TABLE_SOSI, 1, "44 0E", refusal::character, 1},
        {"stateful: an unmapped pair", "SOSIFIX", dadeze::TABLE_SOSI, 1, "44 41 4481", refusal::character, 2},
        {"stateful: an unmapped single byte", "SOSIFIX", dadeze::TABLE_SOSI, 0, "43 C1", refusal::character, 1},
        {"stateful: half a pair at the end", "SOSIFIX", dadeze::TABLE_SOSI, 1, "44", refusal::incomplete, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        converter_handle *probe = open(std::string(c.table) + "@sub=to-ucs", true);
        ASSERT_NE(probe, nullptr);
        const std::vector<unsigned char> input = hex_bytes(c.input);
        const dadeze::host::refused_input got =
            dadeze::host::classify_refused_input(probe, c.type, c.mode, input.data(), input.size());
        // Compared as integers so that a failure prints the two values as numbers.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
        EXPECT_EQ(got.length, c.length);
        // The probe is ready for the next one: in single-byte mode, nothing kept.
        if (c.type == dadeze::TABLE_SOSI) {
            // Matters most after the cases that start in mode 1: the probe has to be brought back
            // from it.
            EXPECT_EQ(dadeze::host::to_ucs_shift_mode(probe), 0);
        }
    }
}

// Covers both directions. Each mode is set, read back and then returned to 0, so a setter that
// works only one way would fail.
TEST_F(ConverterProbe, ShiftModeIsReadAndSetThroughTheEntries) {
    converter_handle *decoder = open("SOSIFIX@sub=no", true);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(dadeze::host::to_ucs_shift_mode(decoder), 0);
    dadeze::host::set_to_ucs_shift_mode(decoder, 1);
    EXPECT_EQ(dadeze::host::to_ucs_shift_mode(decoder), 1);
    // Reading changed nothing: a pair still decodes.
    const unsigned char pair[] = {0x44, 0x81};
    const unsigned char *p = pair;
    size_t left = 2;
    uint16_t unit = 0;
    uint16_t *o = &unit;
    // Room for one 16-bit unit, exactly what the pair should produce.
    size_t room = 1;
    int substitutions = 0;
    // A return of 0 together with U+3042 from 44 81 shows that the handle was still in double-byte
    // mode with no byte left over from the reading.
    EXPECT_EQ(decoder->uconv_to_ucs(decoder, &p, &left, &o, &room, &substitutions), 0);
    EXPECT_EQ(unit, 0x3042);
    dadeze::host::set_to_ucs_shift_mode(decoder, 0);
    EXPECT_EQ(dadeze::host::to_ucs_shift_mode(decoder), 0);

    converter_handle *encoder = open("SOSIFIX@sub=no", false);
    ASSERT_NE(encoder, nullptr);
    // A unit that the table encodes as a pair; the calls below take it to read and set the
    // encoder's mode. It is a long so that -1 can mean that there is none without clashing with a
    // 16-bit unit.
    const long unit_in_pairs = dadeze::host::double_byte_unit(encoder);
    // Has to stop the test, since every later call on the encoder's mode is given this unit.
    ASSERT_GE(unit_in_pairs, 0);
    EXPECT_EQ(dadeze::host::from_ucs_shift_mode(encoder, unit_in_pairs), 0);
    dadeze::host::set_from_ucs_shift_mode(encoder, 1, unit_in_pairs);
    EXPECT_EQ(dadeze::host::from_ucs_shift_mode(encoder, unit_in_pairs), 1);
    dadeze::host::set_from_ucs_shift_mode(encoder, 0, unit_in_pairs);
    EXPECT_EQ(dadeze::host::from_ucs_shift_mode(encoder, unit_in_pairs), 0);
    // U+FFFF has no mapping in the fixture: it stands for what the table cannot take.
    EXPECT_EQ(dadeze::host::unconvertible_unit(encoder), 0xFFFF);
    // A single-byte table has no pairs, so no such unit is found.
    EXPECT_EQ(dadeze::host::double_byte_unit(open("SBCSFIX@sub=no", false)), -1);
}

}  // namespace
