// A stateful table through the built library, loaded as a host loads it: conversion in pieces
// with the mode carried between calls, the flush that writes the closing SI, the flush without room,
// measuring before converting, and the default substitution derived from U+001A.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"

namespace {

using namespace dadeze::testing;
using bytes = std::vector<unsigned char>;

constexpr size_t FAILED = static_cast<size_t>(-1);

class StatefulModule : public ::testing::Test {
  protected:
    void SetUp() override {
        dadeze::build::code_set_description plain = stateful_fixture();
        plain.default_subchar = {0x6F};
        dir.write_table("SOSIFIX", plain);
        // No default of its own; U+001A maps to a pair, so the derived default is two code bytes.
        dadeze::build::code_set_description derived = stateful_fixture();
        derived.mappings.push_back({{0x41, 0x41}, 0x001A, dadeze::build::precision::from_ucs_only});
        dir.write_table("SOSISUB", derived);
        std::string error;
        ASSERT_TRUE(dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) << error;
    }
    void TearDown() override {
        for (converter_handle *h : handles) dadeze::host::close_converter(module, h);
        dadeze::host::unload_module(&module);
    }
    converter_handle *open(const char *name, const char *from_name = nullptr) {
        int error_number = 0;
        converter_handle *h = dadeze::host::open_converter(module, name, from_name, &error_number);
        EXPECT_NE(h, nullptr) << "open " << name << ": error " << error_number;
        if (h != nullptr) handles.push_back(h);
        return h;
    }

    temp_table_dir dir;
    scoped_env locpath{"LOCPATH", dir.root()};
    dadeze::host::loaded_module module;
    std::vector<converter_handle *> handles;
};

// Converts `input` through the handle's exec in pieces of `piece` bytes and `room` bytes of output,
// emptied whenever it fills. A piece that ends inside a character (an odd byte of UCS-2, a lone
// first byte of a pair) is carried into the next, longer piece, as a host does.
bytes exec_in_pieces(converter_handle *h, const bytes &input, size_t piece, size_t room) {
    bytes output;
    size_t pos = 0;
    size_t window = piece;
    while (pos < input.size()) {
        const size_t end = std::min(input.size(), pos + window);
        const unsigned char *in = input.data() + pos;
        size_t in_left = end - pos;
        bytes out(room);
        unsigned char *o = out.data();
        size_t out_left = room;
        const size_t result = h->desc.exec(h, &in, &in_left, &o, &out_left);
        output.insert(output.end(), out.data(), o);
        const size_t next = static_cast<size_t>(in - input.data());
        window = next == pos ? window + piece : piece;
        pos = next;
        if (result == FAILED && h->desc.error != E2BIG && !(h->desc.error == EINVAL && end < input.size())) {
            ADD_FAILURE() << "conversion failed with error " << h->desc.error << " at byte " << pos;
            break;
        }
    }
    return output;
}

// The same, then the flush, into room for one byte.
bytes from_ucs_in_pieces(converter_handle *h, const bytes &input, size_t piece, size_t room) {
    bytes output = exec_in_pieces(h, input, piece, room);
    unsigned char si[1];
    unsigned char *o = si;
    size_t out_left = sizeof si;
    EXPECT_EQ(h->desc.exec(h, nullptr, nullptr, &o, &out_left), 0u) << "flush";
    output.insert(output.end(), si, o);
    return output;
}

TEST_F(StatefulModule, FromUcsInPiecesWithFlushWritingSi) {
    const bytes input = hex_units("0041 3042 3044 0042 4E00 3044");
    const std::string expected = hex(hex_bytes("C1 0E4481 4482 0F C2 0E4541 4482 0F"));
    for (size_t piece : {1, 2, 3, 5, 12}) {
        for (size_t room : {3, 4, 7, 64}) {
            SCOPED_TRACE("piece " + std::to_string(piece) + " bytes, room " + std::to_string(room));
            converter_handle *h = open("SOSIFIX");
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(hex(from_ucs_in_pieces(h, input, piece, room)), expected);
        }
    }
}

TEST_F(StatefulModule, ToUcsInPiecesCarriesTheMode) {
    converter_handle *h = open("@sub=no", "SOSIFIX");
    ASSERT_NE(h, nullptr);
    const bytes input = hex_bytes("C1 0E4481 4482 0F C2 0E 4541 0F");
    for (size_t piece : {1, 2, 3, 4}) {
        SCOPED_TRACE("piece " + std::to_string(piece) + " bytes");
        EXPECT_EQ(units_text(exec_in_pieces(h, input, piece, 2)), "0041 3042 3044 0042 4E00");
    }
    // Flushing to UCS writes nothing.
    unsigned char out[2] = {0xA5, 0xA5};
    unsigned char *o = out;
    size_t out_left = sizeof out;
    EXPECT_EQ(h->desc.exec(h, nullptr, nullptr, &o, &out_left), 0u);
    EXPECT_EQ(o, out);
}

TEST_F(StatefulModule, FlushWithoutRoomIsE2bigAndKeepsTheMode) {
    converter_handle *h = open("SOSIFIX");
    ASSERT_NE(h, nullptr);
    const bytes input = hex_units("3042");
    const unsigned char *in = input.data();
    size_t in_left = input.size();
    unsigned char out[8];
    unsigned char *o = out;
    size_t out_left = 3;
    ASSERT_EQ(h->desc.exec(h, &in, &in_left, &o, &out_left), 0u);
    ASSERT_EQ(hex({out, o}), "0E 44 81");

    size_t no_room = 0;
    unsigned char *flush_at = o;
    errno = 0;
    EXPECT_EQ(h->desc.exec(h, nullptr, nullptr, &flush_at, &no_room), FAILED);
    EXPECT_EQ(h->desc.error, E2BIG);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(flush_at, o);
    // The counting entries' flush fails the same way and also keeps the mode.
    const uint16_t *absent = nullptr;
    int substitutions = 0;
    EXPECT_EQ(h->uconv_from_ucs(h, &absent, nullptr, &flush_at, &no_room, &substitutions), -1);
    EXPECT_EQ(flush_at, o);

    size_t one = 1;
    EXPECT_EQ(h->desc.exec(h, nullptr, nullptr, &flush_at, &one), 0u);
    EXPECT_EQ(flush_at, o + 1);
    EXPECT_EQ(one, 0u);
    EXPECT_EQ(*o, 0x0F);
    // Closed: a second flush writes nothing.
    one = 1;
    unsigned char *again = flush_at;
    EXPECT_EQ(h->desc.exec(h, nullptr, nullptr, &again, &one), 0u);
    EXPECT_EQ(again, flush_at);
}

// A measurement leaves the mode alone, so the conversion right after it needs exactly the size
// measured, also when the text starts in double-byte mode.
TEST_F(StatefulModule, MeasuringThenConvertingGivesTheMeasuredSize) {
    converter_handle *h = open("SOSIFIX");
    ASSERT_NE(h, nullptr);
    const std::vector<uint16_t> first = {0x3042};
    const std::vector<uint16_t> text = {0x3044, 0x0041, 0x4E00};  // starts in double-byte mode
    int substitutions = 0;
    unsigned char out[16];
    const uint16_t *in = first.data();
    size_t in_left = first.size();
    unsigned char *o = out;
    size_t out_left = sizeof out;
    ASSERT_EQ(h->uconv_from_ucs(h, &in, &in_left, &o, &out_left, &substitutions), 0);
    ASSERT_EQ(hex({out, o}), "0E 44 81");

    in = text.data();
    in_left = text.size();
    size_t measured = 0;
    ASSERT_EQ(h->uconv_from_ucs(h, &in, &in_left, nullptr, &measured, &substitutions), 0);
    EXPECT_EQ(measured, 7u);  // 4482, SI C1, SO 4541
    EXPECT_EQ(in, text.data());
    unsigned char *start = o;
    out_left = measured;
    ASSERT_EQ(h->uconv_from_ucs(h, &in, &in_left, &o, &out_left, &substitutions), 0);
    EXPECT_EQ(hex({start, o}), "44 82 0F C1 0E 45 41");
    EXPECT_EQ(out_left, 0u);
}

// The default substitution of a table without one is U+001A converted through the table: here a
// pair, used without its SO, and the converter still starts in single-byte mode.
TEST_F(StatefulModule, DerivedDefaultSubstitutionIsTwoCodeBytes) {
    converter_handle *h = open("SOSISUB");
    ASSERT_NE(h, nullptr);
    const bytes input = hex_units("0041 0043 0042");
    EXPECT_EQ(hex(from_ucs_in_pieces(h, input, input.size(), 64)), hex(hex_bytes("C1 0E4141 0F C2")));
}

}  // namespace
