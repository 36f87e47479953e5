// The double-byte engines against glibc iconv: CP932 (double-byte) and IBM930 (stateful), with the
// tables made at test time from glibc by the iconv importer and the table builder. Every BMP value
// from UCS and every byte sequence that glibc reads to UCS are compared one by one, then as one
// buffer, then in randomly split pieces with small output rooms (fixed seeds).
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "table_sources/compile.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using bytes = std::vector<unsigned char>;

// Outcome of one conversion: 0 or the errno of the stop, and the output up to it.
struct outcome {
    int error = 0;
    bytes output;
    bool operator==(const outcome &) const = default;
};

std::string describe(const outcome &o) {
    return (o.error == 0 ? std::string("ok") : std::string("errno ") + std::to_string(o.error)) + " [" + hex(o.output) +
           "]";
}

// glibc iconv between a code set and host-order UCS-2.
class glibc_converter {
  public:
    glibc_converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~glibc_converter() {
        if (ok()) iconv_close(cd_);
    }
    glibc_converter(const glibc_converter &) = delete;
    glibc_converter &operator=(const glibc_converter &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `input` from the initial state in one call, then flushes the shift state.
    outcome convert(const bytes &input) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        bytes out(input.size() * 4 + 16);
        char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(input.data()));
        size_t in_left = input.size();
        char *o = reinterpret_cast<char *>(out.data());
        size_t out_left = out.size();
        outcome result;
        if (iconv(cd_, &in, &in_left, &o, &out_left) == static_cast<size_t>(-1)) result.error = errno;
        if (result.error == 0 && iconv(cd_, nullptr, nullptr, &o, &out_left) == static_cast<size_t>(-1))
            result.error = errno;
        out.resize(out.size() - out_left);
        result.output = out;
        return result;
    }

  private:
    iconv_t cd_;
};

constexpr const char *HOST_UCS2 = std::endian::native == std::endian::little ? "UCS-2LE" : "UCS-2BE";

// One engine conversion from the context's mode, then the flush from UCS; errno values as glibc's.
outcome engine_convert(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input) {
    const size_t room = input.size() * 4 + 16;
    const engine_run run = run_engine(engine, from_ucs, context, input, from_ucs ? room : room / 2);
    outcome o;
    o.error = run.result == CONV_OK       ? 0
              : run.result == CONV_E2BIG  ? E2BIG
              : run.result == CONV_EILSEQ ? EILSEQ
                                          : EINVAL;
    o.output = run.output;
    if (o.error == 0 && from_ucs) {
        unsigned char si[1] = {0};
        unsigned char *p = si;
        size_t left = sizeof si;
        if (reset_shift(&context, &p, &left, DIRECTION_FROM_UCS) != 0) o.error = errno;
        o.output.insert(o.output.end(), si, p);
    }
    if (!from_ucs) context.shift_state = 0;
    return o;
}

// Converts all of `input` in random pieces with random small rooms, carrying the mode in the
// context and an incomplete tail into the next piece, then flushes (from UCS) with a room that may
// be 0 at first. Fails the test on any stop other than E2BIG and incomplete input.
bytes convert_in_random_pieces(engine_fn engine, bool from_ucs, conv_context &context, const bytes &input,
                               std::mt19937 &random, size_t max_piece, size_t max_room) {
    std::uniform_int_distribution<size_t> piece_size(1, max_piece);
    std::uniform_int_distribution<size_t> room_size(1, max_room);
    std::vector<size_t> pieces(101), rooms(103);
    for (size_t &p : pieces) p = piece_size(random);
    for (size_t &r : rooms) r = room_size(random);
    const engine_run run = run_in_steps(engine, from_ucs, context, input, pieces, rooms);
    EXPECT_EQ(run.result, CONV_OK) << "piecewise conversion stopped at item " << run.consumed;
    bytes output = run.output;
    if (from_ucs) {
        unsigned char si[1] = {0};
        unsigned char *p = si;
        size_t left = room_size(random) % 2;
        if (reset_shift(&context, &p, &left, DIRECTION_FROM_UCS) != 0) {
            EXPECT_EQ(errno, E2BIG);
            EXPECT_EQ(p, si) << "flush without room wrote";
            left = 1;
            EXPECT_EQ(reset_shift(&context, &p, &left, DIRECTION_FROM_UCS), 0);
        }
        output.insert(output.end(), si, p);
    }
    EXPECT_EQ(context.shift_state, 0u) << "the streams end in single-byte mode";
    return output;
}

bytes unit_bytes(uint16_t u) { return units_to_bytes({u}); }

// Reports the first differences of a keyed comparison and how many there were.
class difference_log {
  public:
    explicit difference_log(std::string what) : what_(std::move(what)) {}
    void add(const std::string &key, const outcome &engine, const outcome &glibc) {
        if (++count_ <= 12) text_ += "\n  " + key + ": engine " + describe(engine) + ", glibc " + describe(glibc);
    }
    ~difference_log() { EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " differences" << text_; }

  private:
    std::string what_;
    std::string text_;
    size_t count_ = 0;
};

struct imported_table {
    build::code_set_description description;
    memory_table table;
    std::string error;
};

// The set compiled from glibc, once per process.
imported_table &imported(const char *name, uint16_t type) {
    static std::map<std::string, imported_table> tables;
    auto found = tables.find(name);
    if (found != tables.end()) return found->second;
    imported_table &t = tables[name];
    sources::compiled_table compiled = sources::compile({sources::table_source::iconv, name, {}}, {type, {}});
    if (!compiled.ok()) {
        t.error = compiled.error;
        return t;
    }
    t.description = std::move(compiled.set.description);
    t.table.image = std::move(compiled.image);
    return t;
}

}  // namespace

namespace {

struct code_set {
    const char *name;
    uint16_t type;
    engine_fn from_ucs;
    engine_fn to_ucs;
};

void PrintTo(const code_set &set, std::ostream *os) { *os << set.name; }

const code_set CP932{"CP932", TABLE_DBCS, dbcs_from_ucs, dbcs_to_ucs};
const code_set IBM930{"IBM930", TABLE_SOSI, sosi_from_ucs, sosi_to_ucs};

// Piece and room limits of the random runs: single items up to long pieces, rooms from one
// character (3 bytes: SO and a pair) up.
const size_t RANDOM_RUNS[][2] = {{1, 3}, {4, 3}, {9, 5}, {40, 8}, {300, 17}};
constexpr unsigned SEED = 20240611;

conv_context converter_context(imported_table &t) {
    context_options options;
    options.subst_mode = SUB_NONE;
    return make_context(t.table, options);
}

// A stream that holds each item once, in random order; for a stateful set the pairs are put into
// double-byte mode with SO and SI wherever the mode changes.
bytes byte_stream(const std::vector<bytes> &items, bool stateful, std::mt19937 &random) {
    std::vector<bytes> order = items;
    std::shuffle(order.begin(), order.end(), random);
    bytes stream;
    bool double_mode = false;
    for (const bytes &item : order) {
        if (stateful && (item.size() == 2) != double_mode) {
            double_mode = !double_mode;
            stream.push_back(double_mode ? SHIFT_OUT : SHIFT_IN);
        }
        stream.insert(stream.end(), item.begin(), item.end());
    }
    if (double_mode) stream.push_back(SHIFT_IN);
    return stream;
}

void check_whole_and_pieces(const code_set &set, bool from_ucs, imported_table &t, const bytes &input,
                            glibc_converter &glibc) {
    conv_context context = converter_context(t);
    const outcome expected = glibc.convert(input);
    ASSERT_EQ(expected.error, 0) << "glibc refused the stream of its own characters";
    const outcome whole = engine_convert(from_ucs ? set.from_ucs : set.to_ucs, from_ucs, context, input);
    EXPECT_EQ(whole.error, 0);
    EXPECT_TRUE(whole.output == expected.output)
        << "one buffer: first difference at byte "
        << std::mismatch(whole.output.begin(), whole.output.end(), expected.output.begin(), expected.output.end())
                   .first -
               whole.output.begin();
    std::mt19937 random(SEED);
    for (const auto &run : RANDOM_RUNS) {
        SCOPED_TRACE("pieces up to " + std::to_string(run[0]) + ", rooms up to " + std::to_string(run[1]));
        context.shift_state = 0;
        const bytes pieces = convert_in_random_pieces(from_ucs ? set.from_ucs : set.to_ucs, from_ucs, context, input,
                                                      random, run[0], run[1]);
        EXPECT_TRUE(pieces == expected.output)
            << "in pieces: " << pieces.size() << " bytes against " << expected.output.size() << ", first difference at "
            << std::mismatch(pieces.begin(), pieces.end(), expected.output.begin(), expected.output.end()).first -
                   pieces.begin();
    }
}

class GlibcDifferential : public ::testing::TestWithParam<code_set> {};

TEST_P(GlibcDifferential, EveryBmpValueFromUcs) {
    const code_set &set = GetParam();
    imported_table &t = imported(set.name, set.type);
    ASSERT_TRUE(t.error.empty()) << t.error;
    glibc_converter glibc(set.name, HOST_UCS2);
    ASSERT_TRUE(glibc.ok());
    conv_context context = converter_context(t);
    bytes mappable;
    {
        difference_log log(std::string(set.name) + " from UCS, one value at a time");
        for (uint32_t u = 0; u <= 0xFFFF; ++u) {
            const bytes input = unit_bytes(static_cast<uint16_t>(u));
            const outcome engine = engine_convert(set.from_ucs, true, context, input);
            const outcome expected = glibc.convert(input);
            if (!(engine == expected))
                log.add("U+" + hex({static_cast<unsigned char>(u >> 8)}) + hex({static_cast<unsigned char>(u)}), engine,
                        expected);
            if (engine.error == 0 && expected.error == 0) mappable.insert(mappable.end(), input.begin(), input.end());
        }
    }
    std::vector<bytes> units;
    for (size_t i = 0; i < mappable.size(); i += 2) units.push_back({mappable[i], mappable[i + 1]});
    std::mt19937 random(SEED);
    std::shuffle(units.begin(), units.end(), random);
    bytes shuffled;
    for (const bytes &u : units) shuffled.insert(shuffled.end(), u.begin(), u.end());
    check_whole_and_pieces(set, true, t, shuffled, glibc);
}

TEST_P(GlibcDifferential, EveryByteSequenceToUcs) {
    const code_set &set = GetParam();
    const bool stateful = set.type == TABLE_SOSI;
    imported_table &t = imported(set.name, set.type);
    ASSERT_TRUE(t.error.empty()) << t.error;
    glibc_converter glibc(HOST_UCS2, set.name);
    ASSERT_TRUE(glibc.ok());
    conv_context context = converter_context(t);
    std::vector<bytes> valid;
    {
        difference_log log(std::string(set.name) + " to UCS, one sequence at a time");
        auto compare = [&](const bytes &input, size_t shift_bytes) {
            const outcome engine = engine_convert(set.to_ucs, false, context, input);
            const outcome expected = glibc.convert(input);
            if (!(engine == expected)) log.add(hex(input), engine, expected);
            if (engine.error == 0 && expected.error == 0) valid.emplace_back(input.begin() + shift_bytes, input.end());
            return expected.error;
        };
        std::vector<unsigned> leads;
        for (unsigned b = 0; b < 256; ++b) {
            if (stateful) {
                // SO and SI are tested by the shift cases; every other byte starts a pair after SO.
                if (b == SHIFT_OUT || b == SHIFT_IN) continue;
                compare({static_cast<unsigned char>(b)}, 0);
                leads.push_back(b);
            } else {
                const outcome engine = engine_convert(set.to_ucs, false, context, {static_cast<unsigned char>(b)});
                if (compare({static_cast<unsigned char>(b)}, 0) == EINVAL || engine.error == EINVAL) leads.push_back(b);
            }
        }
        for (unsigned l : leads) {
            for (unsigned c = 0; c < 256; ++c) {
                const unsigned char lead = static_cast<unsigned char>(l), trail = static_cast<unsigned char>(c);
                if (stateful) compare({SHIFT_OUT, lead, trail}, 1);
                else compare({lead, trail}, 0);
            }
        }
    }
    std::mt19937 random(SEED);
    check_whole_and_pieces(set, false, t, byte_stream(valid, stateful, random), glibc);
}

INSTANTIATE_TEST_SUITE_P(Glibc, GlibcDifferential, ::testing::Values(CP932, IBM930),
                         [](const ::testing::TestParamInfo<code_set> &info) { return std::string(info.param.name); });

// glibc's one-way mappings are kept one-way: each converts in its own direction, and the reverse
// direction gives another answer (a different character, or none). The comparisons above include
// them; this states how many there are and that the table did not turn any into a round trip.
TEST_P(GlibcDifferential, OneWayMappingsStayOneWay) {
    const code_set &set = GetParam();
    imported_table &t = imported(set.name, set.type);
    ASSERT_TRUE(t.error.empty()) << t.error;
    conv_context context = converter_context(t);
    size_t from_only = 0, to_only = 0;
    for (const build::mapping &m : t.description.mappings) {
        if (m.direction == build::precision::both) continue;
        const bool from_side = m.direction == build::precision::from_ucs_only;
        (from_side ? from_only : to_only) += 1;
        bytes code = m.bytes;
        if (set.type == TABLE_SOSI && code.size() == 2) code = {SHIFT_OUT, code[0], code[1], SHIFT_IN};
        const outcome forward = from_side ? engine_convert(set.from_ucs, true, context, unit_bytes(m.ucs))
                                          : engine_convert(set.to_ucs, false, context, code);
        const outcome reverse = from_side ? engine_convert(set.to_ucs, false, context, code)
                                          : engine_convert(set.from_ucs, true, context, unit_bytes(m.ucs));
        const outcome there{0, from_side ? code : unit_bytes(m.ucs)};
        const outcome back{0, from_side ? unit_bytes(m.ucs) : code};
        EXPECT_TRUE(forward == there) << hex(m.bytes) << " U+" << std::hex << m.ucs << ": " << describe(forward);
        EXPECT_FALSE(reverse == back) << hex(m.bytes) << " U+" << std::hex << m.ucs << " round-trips";
    }
    RecordProperty("from_ucs_only", static_cast<int>(from_only));
    RecordProperty("to_ucs_only", static_cast<int>(to_only));
    // Both sets have one-way mappings in glibc, so this test is not empty. CP932: U+00A5 and U+203E
    // to 5C and 7E and a few JIS forms from UCS, the NEC and IBM duplicate codes to UCS. IBM930:
    // some 150 characters that glibc writes as the EBCDIC substitute 3F, and the swapped
    // backslash and tilde codes.
    EXPECT_GT(from_only + to_only, 0u);
}

// Where the engines and glibc part on purpose: glibc reads a shift byte that changes no mode (SO in
// double-byte mode, SI in single-byte mode) as nothing; the stateful engine refuses it as invalid
// input in every substitution mode.
TEST(GlibcDifferentialNotes, RedundantShiftBytesAreRefused) {
    imported_table &t = imported(IBM930.name, IBM930.type);
    ASSERT_TRUE(t.error.empty()) << t.error;
    glibc_converter glibc(HOST_UCS2, IBM930.name);
    ASSERT_TRUE(glibc.ok());
    struct shift_case {
        const char *input;
        size_t engine_consumed;
    };
    for (const shift_case &c : {shift_case{"0E 0E 4040 0F", 1}, shift_case{"0F C1", 0}}) {
        SCOPED_TRACE(c.input);
        const bytes input = hex_bytes(c.input);
        EXPECT_EQ(glibc.convert(input).error, 0) << "glibc now refuses it too";
        for (uint32_t mode : {SUB_NONE, SUB_TO_UCS, SUB_BOTH}) {
            context_options options;
            options.subst_mode = mode;
            conv_context context = make_context(t.table, options);
            engine_run run = run_engine(sosi_to_ucs, false, context, input, 8);
            EXPECT_EQ(run.result, CONV_EILSEQ);
            EXPECT_EQ(run.consumed, c.engine_consumed);
        }
    }
}

}  // namespace
