// The four conversion entries over converters made in memory (no table file): handle checks,
// byte order, odd bytes and rooms, measuring mode, the flush path and the error fields.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "dadeze/dadeze.h"
#include "support/engine_driver.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using build::precision;
using bytes = std::vector<unsigned char>;

// Output buffers are filled with this byte, so a place that no longer holds it was written by the
// call. A stray write of A5 itself would go unnoticed.
constexpr unsigned char SENTINEL = 0xA5;
// The pointer form of (iconv_t)-1, which iconv_open returns on failure. It points at no object, so
// it may only go to entries that must refuse it before reading through it.
converter_handle *const ALL_ONES = reinterpret_cast<converter_handle *>(~uintptr_t{0});

// A-D round trip; U+4100 -> 42 one way, so a unit read in the wrong byte order still converts
// and shows which order the engine saw. 80 has no mapping.
build::code_set_description small_sbcs() {
    build::code_set_description d;
    d.table_type = TABLE_SBCS;
    for (unsigned char b = 0x41; b <= 0x44; ++b) d.mappings.push_back({{b}, b, precision::both});
    // The substitution row of PlainPairCountsAndResults expects 3F in place of U+2000 and U+2001,
    // which have no mapping here.
    d.mappings.push_back({{0x3F}, 0x003F, precision::both});
    // One way only, so that 42 still converts back to U+0042 and the to-UCS rows have a single
    // right answer.
    d.mappings.push_back({{0x42}, 0x4100, precision::from_ucs_only});
    return d;
}

// A round trip A <-> 41, and for the types with two-byte characters 81 40 <-> U+3000.
build::code_set_description tiny(uint16_t type) {
    build::code_set_description d;
    d.table_type = type;
    d.mappings.push_back({{0x41}, 0x41, precision::both});
    if (type != TABLE_SBCS) d.mappings.push_back({{0x81, 0x40}, 0x3000, precision::both});
    return d;
}

// A handle over an image in memory, filled as an open would fill it.
struct memory_converter {
    // The handle points at the context member of the same object, so a copied or moved
    // memory_converter would still refer to the first one's context. Build it in place, as the
    // tests do. The table is declared first and is therefore destroyed last.
    memory_table table;
    conv_context context{};
    converter_handle handle{};

    // With the default mode an unmappable unit is replaced and counted. Pass SUB_NONE to make the
    // conversion stop there with EILSEQ instead.
    explicit memory_converter(const build::code_set_description &d, uint32_t mode = SUB_FROM_UCS) {
        table.image = build_image(d);
        context_options options;
        options.subst_mode = mode;
        context = make_context(table, options);
        // Copies the descriptor, so that an error stored in this handle's desc stays out of the
        // next converter. The entry pointer has to be set after this line, or the copy would
        // overwrite it.
        handle.desc = *instantiate();
        handle.desc.exec = _iconv_from_ucs;
        handle.uconv_from_ucs = _uconv_from_ucs;
        handle.uconv_to_ucs = _uconv_to_ucs;
        handle.context = &context;
    }
};

// One plain-pair call on a copy of `input` placed at an odd address, with `room` bytes of output
// (also at an odd address) followed by sentinel bytes.
struct plain_call {
    size_t result = 0;
    size_t consumed = 0;
    size_t produced = 0;
    // This is desc.error from the handle, while err_no is errno itself. The two are kept apart so
    // that a test can check that both report the same failure.
    int error = 0;
    int err_no = 0;
    bytes output;
    bool input_unchanged = true;
    bool beyond_room_untouched = true;
};

// Works out consumed and produced from the counts the entry leaves behind, then checks that the
// pointers moved by the same amounts. It reads h->desc.error after the call, so h must be a real
// handle; null and ALL_ONES cannot go through here.
plain_call call_plain(dz_exec_fn entry, converter_handle *h, const bytes &input, size_t room) {
    bytes in_store(input.size() + 1);
    std::copy(input.begin(), input.end(), in_store.begin() + 1);
    // One byte in front makes the address odd, and eight sentinels follow the room. With room 7
    // the store has 16 bytes: the output may use 1 to 7, and 8 to 15 are the guard.
    bytes out_store(room + 9, SENTINEL);
    const unsigned char *in = in_store.data() + 1;
    unsigned char *out = out_store.data() + 1;
    size_t inleft = input.size();
    size_t outleft = room;
    // A recognisable value that none of the expected errors uses. A successful call leaves it in
    // desc.error, which is why the rows that succeed expect 4242 there and not 0.
    errno = 4242;
    plain_call c;
    c.result = entry(h, &in, &inleft, &out, &outleft);
    c.err_no = errno;
    c.error = h->desc.error;
    c.consumed = input.size() - inleft;
    c.produced = room - outleft;
    EXPECT_EQ(in, in_store.data() + 1 + c.consumed) << "input pointer and count disagree";
    EXPECT_EQ(out, out_store.data() + 1 + c.produced) << "output pointer and count disagree";
    c.output.assign(out_store.begin() + 1, out_store.begin() + 1 + static_cast<long>(c.produced));
    c.input_unchanged = std::equal(input.begin(), input.end(), in_store.begin() + 1);
    // Starts right after the produced bytes, not after the room, so an unused byte inside the room
    // must be untouched too. With room 7 and 6 bytes produced, the seventh byte is checked as
    // well.
    for (size_t i = 1 + c.produced; i < out_store.size(); ++i)
        if (out_store[i] != SENTINEL) c.beyond_room_untouched = false;
    return c;
}

constexpr size_t FAIL = static_cast<size_t>(-1);

TEST(Entries, ByteOrderMarkers) {
    struct row {
        const char *what;
        bool from_ucs;
        uint32_t marker;
        bytes input;
        bytes output;
    };
    // On a little-endian machine only "big" swaps; the input bytes 00 41 are U+4100 unswapped.
    const bool little = std::endian::native == std::endian::little;
    // Read without a swap, 00 41 is 0x4100 on a little-endian machine and gives 42; on a
    // big-endian one it is 0x0041 and gives 41. A swap exchanges the two results.
    const bytes unswapped_from = little ? bytes{0x42} : bytes{0x41};
    const bytes swapped_from = little ? bytes{0x41} : bytes{0x42};
    const bytes host_41 = units_to_bytes({0x0041});
    // The same unit with its two bytes exchanged, which is what the to-UCS direction must write
    // when the marker names the order the machine does not use.
    const bytes other_41 = {host_41[1], host_41[0]};
    // The expected bytes are chosen per machine, so the table holds on either byte order. An
    // unknown marker such as 0x1234 has to act like DZ_ORDER_SYSTEM: no swap and no error.
    const row rows[] = {
        {"from, system", true, DZ_ORDER_SYSTEM, {0x00, 0x41}, unswapped_from},
        {"from, little", true, DZ_ORDER_LITTLE, {0x00, 0x41}, little ? unswapped_from : swapped_from},
        {"from, big", true, DZ_ORDER_BIG, {0x00, 0x41}, little ? swapped_from : unswapped_from},
        {"from, unknown marker", true, 0x1234, {0x00, 0x41}, unswapped_from},
        {"to, system", false, DZ_ORDER_SYSTEM, {0x41}, host_41},
        {"to, little", false, DZ_ORDER_LITTLE, {0x41}, little ? host_41 : other_41},
        {"to, big", false, DZ_ORDER_BIG, {0x41}, little ? other_41 : host_41},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        memory_converter conv(small_sbcs());
        // Both directions get the marker, though a row exercises just one of them. The converter
        // is new for each row, so no marker carries over.
        conv.handle.from_ucs_order = conv.handle.to_ucs_order = r.marker;
        plain_call c = call_plain(r.from_ucs ? _iconv_from_ucs : _iconv_to_ucs, &conv.handle, r.input, 8);
        EXPECT_EQ(c.result, 0u);
        EXPECT_EQ(hex(c.output), hex(r.output)) << "plain pair";
        EXPECT_TRUE(c.input_unchanged) << "the caller's input was changed";

        // The counting pair, units through uint16_t pointers.
        int subst = -1;
        // subst starts at -1 so that the check for 0 after both branches proves the entry stored a
        // count.
        if (r.from_ucs) {
            uint16_t unit;
            // Copies the bytes as they lie in memory, so the counting pair sees the same input as
            // the plain pair did, whatever the machine's byte order.
            std::memcpy(&unit, r.input.data(), 2);
            const uint16_t *in = &unit;
            // This pair counts UCS input in units, so the two bytes are an inleft of 1, where the
            // plain pair was given 2.
            size_t inleft = 1;
            unsigned char out[4] = {};
            unsigned char *o = out;
            size_t outleft = 4;
            EXPECT_EQ(_uconv_from_ucs(&conv.handle, &in, &inleft, &o, &outleft, &subst), 0);
            EXPECT_EQ(hex(bytes(out, o)), hex(r.output)) << "counting pair";
            // Guards against swapping in place: the entry may reorder the units only in storage of
            // its own, since the input belongs to the caller.
            EXPECT_EQ(std::memcmp(&unit, r.input.data(), 2), 0) << "the caller's input was changed";
            EXPECT_EQ(in, &unit + 1);
        } else {
            const unsigned char *in = r.input.data();
            size_t inleft = 1;
            uint16_t out[2] = {};
            uint16_t *o = out;
            size_t outleft = 2;
            EXPECT_EQ(_uconv_to_ucs(&conv.handle, &in, &inleft, &o, &outleft, &subst), 0);
            EXPECT_EQ(o, out + 1);
            EXPECT_EQ(outleft, 1u);
            EXPECT_EQ(hex(bytes(reinterpret_cast<unsigned char *>(out), reinterpret_cast<unsigned char *>(o))),
                      hex(r.output))
                << "counting pair";
        }
        // The one-way mapping from U+4100 to 42 is a real mapping and must not be counted as a
        // substitution.
        EXPECT_EQ(subst, 0);
    }
}

// Counts and results of the plain pair, with buffers at odd addresses and a sentinel after the room.
TEST(Entries, PlainPairCountsAndResults) {
    struct row {
        const char *what;
        bool from_ucs;
        bytes input;
        size_t room;
        size_t result;
        int error;  // also errno when the result is -1
        size_t consumed;
        bytes output;
    };
    const bytes ab = units_to_bytes({0x41, 0x42});
    bytes ab_odd = ab;
    // Five bytes make two whole units and one left over. The units are converted, 4 bytes are
    // consumed, and EINVAL reports the incomplete rest.
    ab_odd.push_back(0x43);
    // E2BIG is due only while input remains. Room 7 holds 7 / 2 = 3 units, so three characters
    // succeed and a fourth gives E2BIG with 3 consumed; with no input, even room 0 succeeds. Input
    // consumed before an error stays consumed, as in 41 80 41, which stops after 1 byte.
    const row rows[] = {
        {"from: whole units, then the odd byte stays", true, ab_odd, 8, FAIL, EINVAL, 4, {0x41, 0x42}},
        {"from: one byte converts nothing", true, {0x41}, 8, FAIL, EINVAL, 0, {}},
        {"from: no input", true, {}, 8, 0, 4242, 0, {}},
        {"from: no room", true, ab, 0, FAIL, E2BIG, 0, {}},
        {"from: room runs out", true, ab, 1, FAIL, E2BIG, 2, {0x41}},
        {"from: substitution counted", true, units_to_bytes({0x41, 0x2000, 0x2001}), 8, 2, 4242, 6, {0x41, 0x3F, 0x3F}},
        {"to: 7 bytes of room hold 3 units",
         false,
         {0x41, 0x42, 0x43},
         7,
         0,
         4242,
         3,
         units_to_bytes({0x41, 0x42, 0x43})},
        {"to: 7 bytes of room, more input",
         false,
         {0x41, 0x42, 0x43, 0x44},
         7,
         FAIL,
         E2BIG,
         3,
         units_to_bytes({0x41, 0x42, 0x43})},
        {"to: one byte of room is no room", false, {0x41}, 1, FAIL, E2BIG, 0, {}},
        {"to: no input, no room", false, {}, 0, 0, 4242, 0, {}},
        {"to: unmappable stops after the converted part",
         false,
         {0x41, 0x80, 0x41},
         8,
         FAIL,
         EILSEQ,
         1,
         units_to_bytes({0x41})},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        memory_converter conv(small_sbcs());
        plain_call c = call_plain(r.from_ucs ? _iconv_from_ucs : _iconv_to_ucs, &conv.handle, r.input, r.room);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(c.error, r.error);
        // errno is compared only on failure. After a success the error column holds the 4242 that
        // call_plain planted, and that is checked against the handle alone.
        if (r.result == FAIL) {
            EXPECT_EQ(c.err_no, r.error) << "errno differs from the handle's error";
        }
        EXPECT_EQ(c.consumed, r.consumed);
        EXPECT_EQ(hex(c.output), hex(r.output));
        EXPECT_TRUE(c.beyond_room_untouched) << "a byte past what was produced was written";
    }
}

TEST(Entries, CountingPairResultsAndMeasuringOverSingleByte) {
    // SUB_NONE makes U+2000 an error here; under the default mode it would turn into 3F and the
    // call would go on to the last unit.
    memory_converter conv(small_sbcs(), SUB_NONE);
    const uint16_t units[] = {0x41, 0x2000, 0x42};
    // Stops at the unmappable unit; pointers and counts move past the converted part only.
    const uint16_t *in = units;
    size_t inleft = 3;
    unsigned char out[8];
    unsigned char *o = out;
    size_t outleft = 8;
    int subst = -1;
    // The counting pair returns the error code itself, not -1 with errno, and leaves desc.error
    // alone.
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, &in, &inleft, &o, &outleft, &subst), EILSEQ);
    EXPECT_EQ(in, units + 1);
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(o, out + 1);
    EXPECT_EQ(outleft, 7u);
    EXPECT_EQ(subst, 0);
    EXPECT_EQ(conv.handle.desc.error, 0) << "the counting pair wrote the handle's error";

    // The single-byte engines have no counting mode: a measuring call answers E2BIG, moves nothing.
    in = units;
    inleft = 1;
    outleft = 0;
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, &in, &inleft, nullptr, &outleft, &subst), E2BIG);
    EXPECT_EQ(in, units);
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(outleft, 0u);
    const unsigned char bytes_in[] = {0x41, 0x42};
    const unsigned char *bin = bytes_in;
    inleft = 2;
    EXPECT_EQ(_uconv_to_ucs(&conv.handle, &bin, &inleft, nullptr, &outleft, &subst), E2BIG);
    EXPECT_EQ(bin, bytes_in);
    EXPECT_EQ(inleft, 2u);
    EXPECT_EQ(outleft, 0u);
}

// Input but no room: nothing moves, whatever the table type (no entry of the plain pair measures).
TEST(Entries, NoRoomForEveryTableType) {
    // The to-UCS call gets one byte of room, which is zero whole units. The double-byte test shows
    // that zero room asks the counting pair for a size, so here E2BIG proves that the plain pair
    // does not pass such a request on.
    for (uint16_t type : {TABLE_SBCS, TABLE_DBCS, TABLE_MBCS, TABLE_SOSI}) {
        SCOPED_TRACE(type);
        memory_converter conv(tiny(type));
        plain_call from = call_plain(_iconv_from_ucs, &conv.handle, units_to_bytes({0x41}), 0);
        plain_call to = call_plain(_iconv_to_ucs, &conv.handle, {0x41}, 1);
        for (const plain_call &c : {from, to}) {
            EXPECT_EQ(c.result, FAIL);
            EXPECT_EQ(c.error, E2BIG);
            EXPECT_EQ(c.err_no, E2BIG);
            EXPECT_EQ(c.consumed, 0u);
            EXPECT_EQ(c.produced, 0u);
            EXPECT_TRUE(c.beyond_room_untouched);
        }
    }
}

// Measuring mode reports the size (to UCS in bytes, not units) and moves nothing.
TEST(Entries, MeasuringOverDoubleByte) {
    memory_converter conv(tiny(TABLE_DBCS));
    const uint16_t units[] = {0x41, 0x3000, 0x41};
    const uint16_t *in = units;
    size_t inleft = 3, outleft = 0;
    unsigned char out[2] = {SENTINEL, SENTINEL};
    unsigned char *o = out;
    int subst = -1;
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, &in, &inleft, &o, &outleft, &subst), 0);
    // One byte for each U+0041 and two for U+3000: 1 + 2 + 1 = 4. The size comes back through
    // outleft, which went in as 0.
    EXPECT_EQ(outleft, 4u);
    EXPECT_EQ(in, units);
    EXPECT_EQ(inleft, 3u);
    EXPECT_EQ(o, out);
    EXPECT_EQ(subst, 0);

    const unsigned char code[] = {0x41, 0x81, 0x40, 0x41};
    const unsigned char *cin = code;
    uint16_t uout[1] = {0xA5A5};
    uint16_t *uo = uout;
    inleft = 4;
    // Must be zeroed again, because the previous call left its answer of 4 here and a nonzero room
    // would no longer ask for a measurement.
    outleft = 0;
    EXPECT_EQ(_uconv_to_ucs(&conv.handle, &cin, &inleft, &uo, &outleft, &subst), 0);
    // The four input bytes are three characters, 41, 81 40 and 41, so three units of 2 bytes each.
    EXPECT_EQ(outleft, 6u);
    EXPECT_EQ(cin, code);
    EXPECT_EQ(inleft, 4u);
    EXPECT_EQ(uo, uout);
    EXPECT_EQ(uout[0], 0xA5A5) << "measuring wrote output";
    EXPECT_EQ(out[0], SENTINEL) << "measuring wrote output";
}

TEST(Entries, BadHandlesAndBadTableType) {
    const unsigned char data[] = {0x41, 0x00};
    unsigned char out[4];
    for (converter_handle *h : {static_cast<converter_handle *>(nullptr), ALL_ONES}) {
        SCOPED_TRACE(h == nullptr ? "null handle" : "all-ones handle");
        const unsigned char *in = data;
        unsigned char *o = out;
        size_t inleft = 2, outleft = 4;
        // Cleared before each call that reports through errno, so that an EBADF left by the
        // previous one cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(_iconv_from_ucs(h, &in, &inleft, &o, &outleft), FAIL);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(_iconv_to_ucs(h, &in, &inleft, &o, &outleft), FAIL);
        EXPECT_EQ(errno, EBADF);
        const uint16_t unit = 0x41;
        const uint16_t *uin = &unit;
        uint16_t uout[2];
        uint16_t *uo = uout;
        int subst = 0;
        EXPECT_EQ(_uconv_from_ucs(h, &uin, &inleft, &o, &outleft, &subst), EBADF);
        EXPECT_EQ(_uconv_to_ucs(h, &in, &inleft, &uo, &outleft, &subst), EBADF);
        errno = 0;
        EXPECT_EQ(_iconv_close(h), -1);
        EXPECT_EQ(errno, EBADF);
    }

    memory_converter conv(small_sbcs());
    // Changed after construction, so the table image is still built from a valid type. The handle
    // points at this context, so the entries see the 7.
    conv.context.table_type = 7;
    plain_call from = call_plain(_iconv_from_ucs, &conv.handle, {0x41, 0x00}, 4);
    plain_call to = call_plain(_iconv_to_ucs, &conv.handle, {0x41}, 4);
    for (const plain_call &c : {from, to}) {
        EXPECT_EQ(c.result, FAIL);
        EXPECT_EQ(c.error, EBADF);
        EXPECT_EQ(c.err_no, EBADF);
        EXPECT_EQ(c.consumed, 0u);
    }
    const uint16_t unit = 0x41;
    const uint16_t *uin = &unit;
    const unsigned char *in = data;
    unsigned char *o = out;
    uint16_t uout[2];
    uint16_t *uo = uout;
    size_t inleft = 1, outleft = 2;
    int subst = 0;
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, &uin, &inleft, &o, &outleft, &subst), EBADF);
    EXPECT_EQ(_uconv_to_ucs(&conv.handle, &in, &inleft, &uo, &outleft, &subst), EBADF);
}

TEST(Entries, AbsentInputBufferAndFlush) {
    memory_converter conv(small_sbcs());
    unsigned char out[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    unsigned char *o = out;
    size_t outleft = 4;
    // A present inbuf with no buffer behind it is EBADF for the plain pair; nothing moves.
    const unsigned char *none = nullptr;
    size_t inleft = 4;
    for (dz_exec_fn entry : {_iconv_from_ucs, _iconv_to_ucs}) {
        // Cleared for each entry, so that the second one has to store EBADF itself.
        conv.handle.desc.error = 0;
        errno = 0;
        EXPECT_EQ(entry(&conv.handle, &none, &inleft, &o, &outleft), FAIL);
        EXPECT_EQ(conv.handle.desc.error, EBADF);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(inleft, 4u);
        EXPECT_EQ(o, out);
    }
    // No inbuf: a flush, which over a single-byte table writes nothing and succeeds.
    for (dz_exec_fn entry : {_iconv_from_ucs, _iconv_to_ucs}) {
        errno = 4242;
        // The planted errno reaches desc.error although the flush succeeds, so a caller must judge
        // by the result and not by that field.
        EXPECT_EQ(entry(&conv.handle, nullptr, nullptr, &o, &outleft), 0u);
        EXPECT_EQ(conv.handle.desc.error, 4242) << "the flush stores errno as it stood";
    }
    // Unlike the plain pair, the counting pair takes a null buffer behind a present inbuf as a
    // flush too, even with inleft still at 4, and returns 0.
    const uint16_t *unone = nullptr;
    uint16_t *uo = reinterpret_cast<uint16_t *>(out);
    int subst = -1;
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, nullptr, &inleft, &o, &outleft, &subst), 0);
    EXPECT_EQ(_uconv_from_ucs(&conv.handle, &unone, &inleft, &o, &outleft, &subst), 0);
    EXPECT_EQ(_uconv_to_ucs(&conv.handle, &none, &inleft, &uo, &outleft, &subst), 0);
    EXPECT_EQ(o, out);
    EXPECT_EQ(outleft, 4u);
    for (unsigned char b : out) EXPECT_EQ(b, SENTINEL);
}

}  // namespace
