// The multi-byte engines against glibc iconv on EUC-JP: one-byte ASCII and C1 bytes, two-byte
// JIS X 0208 and 0x8E half-width katakana, three-byte 0x8F JIS X 0212. The table comes from the
// iconv importer and the table builder at test time; glibc is asked again here, character by
// character and whole buffer, as the reference.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <map>
#include <random>
#include <string>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/table_files.h"
#include "table_sources/compile.h"
#include "tables/table_format.h"

namespace {

using dadeze::CONV_E2BIG;
using dadeze::CONV_EILSEQ;
using dadeze::CONV_EINVAL;
using dadeze::CONV_OK;
using dadeze::testing::engine_run;
using dadeze::testing::hex;
using bytes = std::vector<unsigned char>;

enum class outcome { ok, invalid, incomplete };

// One glibc converter, reset before every use.
struct glibc_converter {
    iconv_t cd;
    glibc_converter(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~glibc_converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    glibc_converter(const glibc_converter &) = delete;
    glibc_converter &operator=(const glibc_converter &) = delete;
    bool usable() const { return cd != reinterpret_cast<iconv_t>(-1); }

    outcome convert(const bytes &input, bytes *output) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        output->assign(input.size() * 4 + 16, 0);
        char *in = const_cast<char *>(reinterpret_cast<const char *>(input.data()));
        size_t in_left = input.size();
        char *out = reinterpret_cast<char *>(output->data());
        size_t out_left = output->size();
        size_t r = iconv(cd, &in, &in_left, &out, &out_left);
        output->resize(output->size() - out_left);
        if (r != static_cast<size_t>(-1)) return outcome::ok;
        return errno == EINVAL ? outcome::incomplete : outcome::invalid;
    }
};

bytes ucs2_be(uint16_t u) { return {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)}; }

// Host-order units as the engines write them, from glibc's UCS-2BE.
bytes host_units_from_be(const bytes &be) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < be.size(); i += 2) units.push_back(static_cast<uint16_t>(be[i] << 8 | be[i + 1]));
    return dadeze::testing::units_to_bytes(units);
}

// What glibc says, per UCS-2 value and per byte sequence.
struct reference {
    std::map<uint16_t, bytes> from_ucs;  // every BMP value glibc encodes
    std::map<bytes, uint32_t> to_ucs;    // every sequence glibc decodes, as UCS-4
    std::vector<bytes> rejected;         // sequences glibc finds invalid (prefix walk)
    std::vector<bytes> incomplete;       // proper prefixes of characters
};

reference ask_glibc() {
    reference ref;
    glibc_converter encode("EUC-JP", "UCS-2BE");
    glibc_converter decode("UCS-4BE", "EUC-JP");
    EXPECT_TRUE(encode.usable() && decode.usable()) << "glibc iconv has no EUC-JP";
    if (!encode.usable() || !decode.usable()) return ref;
    bytes out;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        if (encode.convert(ucs2_be(static_cast<uint16_t>(u)), &out) == outcome::ok)
            ref.from_ucs[static_cast<uint16_t>(u)] = out;
    }
    // The prefix walk: an incomplete sequence is extended by every byte, an invalid one recorded.
    std::vector<bytes> pending;
    for (unsigned b = 0; b < 256; ++b) pending.push_back({static_cast<unsigned char>(b)});
    while (!pending.empty()) {
        bytes seq = std::move(pending.back());
        pending.pop_back();
        switch (decode.convert(seq, &out)) {
        case outcome::ok: {
            uint32_t v = 0;
            for (unsigned char c : out) v = v << 8 | c;
            ref.to_ucs[seq] = out.size() == 4 ? v : 0xFFFFFFFF;  // more than one character: marked
            break;
        }
        case outcome::invalid: ref.rejected.push_back(seq); break;
        case outcome::incomplete:
            ref.incomplete.push_back(seq);
            if (seq.size() < 4) {
                for (unsigned b = 0; b < 256; ++b) {
                    bytes longer = seq;
                    longer.push_back(static_cast<unsigned char>(b));
                    pending.push_back(std::move(longer));
                }
            }
            break;
        }
    }
    return ref;
}

struct MbcsEucJp : ::testing::Test {
    static void SetUpTestSuite() {
        ref = new reference(ask_glibc());
        dadeze::sources::compiled_table compiled =
            dadeze::sources::compile({dadeze::sources::table_source::iconv, "EUC-JP", {}}, {dadeze::TABLE_MBCS, {}});
        ASSERT_TRUE(compiled.ok()) << compiled.error;
        table = new dadeze::testing::memory_table;
        table->image = std::move(compiled.image);
    }
    static void TearDownTestSuite() {
        delete ref;
        delete table;
        ref = nullptr;
        table = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(table, nullptr);
        ASSERT_FALSE(table->image.empty());
        ASSERT_FALSE(ref->from_ucs.empty());
        context = dadeze::testing::make_context(*table, options());
    }
    static dadeze::testing::context_options options() {
        dadeze::testing::context_options o;
        o.subst_mode = dadeze::SUB_NONE;
        return o;
    }

    static reference *ref;
    static dadeze::testing::memory_table *table;
    dadeze::conv_context context{};
};
reference *MbcsEucJp::ref = nullptr;
dadeze::testing::memory_table *MbcsEucJp::table = nullptr;

// The engine over a random split of the input: pieces of 1 to 12 items and rooms of 1 to 8 bytes
// or units, fixed seed. An incomplete tail is handed back with the next piece.
engine_run split_run(dadeze::engine_fn engine, bool from_ucs, dadeze::conv_context &context, const bytes &input,
                     uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> pieces(97), rooms(89);
    for (size_t &p : pieces) p = 1 + rng() % 12;
    for (size_t &r : rooms) r = 1 + rng() % 8;
    return dadeze::testing::run_in_steps(engine, from_ucs, context, input, pieces, rooms);
}

TEST_F(MbcsEucJp, ReferenceCoversAllThreeLengthsAndBothPrefixes) {
    size_t by_length[4] = {0, 0, 0, 0};
    size_t katakana = 0;
    size_t jis0212 = 0;
    for (const auto &[seq, v] : ref->to_ucs) {
        if (seq.size() <= 3) ++by_length[seq.size()];
        if (seq.size() == 2 && seq[0] == 0x8E) ++katakana;
        if (seq.size() == 3 && seq[0] == 0x8F) ++jis0212;
    }
    EXPECT_GE(by_length[1], 128u);
    EXPECT_GE(by_length[2], 6000u);
    EXPECT_EQ(katakana, 63u);
    EXPECT_GE(jis0212, 5000u);
    EXPECT_EQ(by_length[3], jis0212);
}

TEST_F(MbcsEucJp, EveryBmpValueFromUcs) {
    size_t mismatches = 0;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        unsigned char host_unit[2];
        dadeze::store_unit(host_unit, static_cast<uint16_t>(u));
        unsigned char out[32];
        size_t in_count = 1, out_count = sizeof out, subst = 0;
        int result = dadeze::mbcs_from_ucs(&context, host_unit, &in_count, out, &out_count, &subst);
        auto it = ref->from_ucs.find(static_cast<uint16_t>(u));
        bytes got(out, out + (result == CONV_OK ? out_count : 0));
        bool same = it == ref->from_ucs.end() ? (result == CONV_EILSEQ && in_count == 0 && out_count == 0)
                                              : (result == CONV_OK && in_count == 1 && got == it->second);
        if (!same && ++mismatches <= 10) {
            ADD_FAILURE() << "U+" << std::hex << u << ": engine result " << std::dec << result << " bytes " << hex(got)
                          << ", glibc " << (it == ref->from_ucs.end() ? "unmappable" : hex(it->second));
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MbcsEucJp, EveryValidRejectedAndIncompleteSequenceToUcs) {
    size_t mismatches = 0;
    for (const auto &[seq, v] : ref->to_ucs) {
        // UCS-2 holds one unit per character: a sequence glibc decodes beyond the BMP (or to more
        // than one character) cannot be expressed, and the table must leave it unmappable.
        const bool expressible = v <= 0xFFFF;
        engine_run run = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, seq, 4);
        bool same = expressible ? (run.result == CONV_OK && run.consumed == seq.size() &&
                                   run.output == dadeze::testing::units_to_bytes({static_cast<uint16_t>(v)}))
                                : (run.result == CONV_EILSEQ && run.consumed == 0);
        if (!same && ++mismatches <= 10) {
            ADD_FAILURE() << hex(seq) << ": engine result " << run.result << " output " << hex(run.output)
                          << ", glibc U+" << std::hex << v;
        }
    }
    // A sequence glibc rejects is invalid at its first byte for the engine too. glibc rejects
    // 8F 20 as soon as it sees the second byte; the engine first asks for the whole character
    // (an incomplete one is CONV_EINVAL), so the sequence is completed to its class's length.
    for (bytes seq : ref->rejected) {
        uint16_t length = dadeze::byte_class(table->image.data(), seq[0]);
        if (length != dadeze::CLASS_INVALID)
            while (seq.size() < length) seq.push_back(0xA1);
        engine_run run = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, seq, 4);
        if ((run.result != CONV_EILSEQ || run.consumed != 0) && ++mismatches <= 10) {
            ADD_FAILURE() << hex(seq) << ": glibc rejects it, engine result " << run.result << " consumed "
                          << run.consumed;
        }
    }
    // What glibc holds back as the start of a character at the end of the input, so does the engine.
    for (const bytes &seq : ref->incomplete) {
        engine_run run = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, seq, 4);
        if ((run.result != CONV_EINVAL || run.consumed != 0) && ++mismatches <= 10) {
            ADD_FAILURE() << hex(seq) << ": glibc finds it incomplete, engine result " << run.result << " consumed "
                          << run.consumed;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MbcsEucJp, WholeBufferAndRandomSplitsFromUcs) {
    bytes be, host;
    for (const auto &[u, b] : ref->from_ucs) {
        bytes unit = ucs2_be(u);
        be.insert(be.end(), unit.begin(), unit.end());
        host.resize(host.size() + 2);
        dadeze::store_unit(host.data() + host.size() - 2, u);
    }
    glibc_converter encode("EUC-JP", "UCS-2BE");
    bytes want;
    ASSERT_EQ(encode.convert(be, &want), outcome::ok);

    engine_run one = dadeze::testing::run_engine(dadeze::mbcs_from_ucs, true, context, host, want.size());
    EXPECT_EQ(one.result, CONV_OK);
    EXPECT_TRUE(one.output == want) << "one buffer differs from glibc";
    engine_run counted = dadeze::testing::run_engine(dadeze::mbcs_from_ucs, true, context, host, 0);
    EXPECT_EQ(counted.produced, want.size());
    for (uint32_t seed : {1u, 2u, 3u}) {
        engine_run split = split_run(dadeze::mbcs_from_ucs, true, context, host, seed);
        EXPECT_EQ(split.result, CONV_OK) << "seed " << seed;
        EXPECT_TRUE(split.output == want) << "seed " << seed << ": split output differs from glibc";
    }
}

TEST_F(MbcsEucJp, WholeBufferAndRandomSplitsToUcs) {
    bytes text;
    for (const auto &[seq, v] : ref->to_ucs)
        if (v <= 0xFFFF) text.insert(text.end(), seq.begin(), seq.end());
    glibc_converter decode("UCS-2BE", "EUC-JP");
    bytes be;
    ASSERT_EQ(decode.convert(text, &be), outcome::ok);
    const bytes want = host_units_from_be(be);

    engine_run one = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, text, want.size() / 2);
    EXPECT_EQ(one.result, CONV_OK);
    EXPECT_TRUE(one.output == want) << "one buffer differs from glibc";
    engine_run counted = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, text, 0);
    EXPECT_EQ(counted.produced, want.size() / 2);
    for (uint32_t seed : {1u, 2u, 3u}) {
        engine_run split = split_run(dadeze::mbcs_to_ucs, false, context, text, seed);
        EXPECT_EQ(split.result, CONV_OK) << "seed " << seed;
        EXPECT_TRUE(split.output == want) << "seed " << seed << ": split output differs from glibc";
    }
}

}  // namespace
