// The Unicode forms' runs (SIMD blocks and the scalar stretches between them) against the
// per-character code alone: random texts of every length class, with a malformed or refused
// piece at each position of the first blocks, fed in pieces cut anywhere into rooms of any size.
// Every step must end alike: consumed, produced, status, substitutions, the character at the
// stop, the output bytes and the state after. Every test runs with each set of blocks the
// processor allows (AVX2, SSSE3) and with the baseline runs alone (limit_unicode_blocks).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cli/unicode_forms.h"

namespace {

using dadeze::cli::decode_unicode;
using dadeze::cli::encode_unicode;
using dadeze::cli::limit_unicode_blocks;
using dadeze::cli::step_result;
using dadeze::cli::step_status;
using dadeze::cli::unicode_blocks;
using dadeze::cli::unicode_decoder;
using dadeze::cli::unicode_encoder;
using dadeze::cli::unicode_form;
using bytes = std::vector<unsigned char>;

constexpr unicode_form FORMS[] = {unicode_form::utf8,    unicode_form::utf16, unicode_form::utf16le,
                                  unicode_form::utf16be, unicode_form::ucs2,  unicode_form::ucs2le,
                                  unicode_form::ucs2be};
constexpr size_t TEXT_UNITS = 120;  // several 16-unit blocks and the stretches between them
constexpr size_t FAULT_SPAN = 48;   // every position of the first three blocks

// A code point: mostly ASCII in runs, two- and three-byte characters, and now and then one
// beyond U+FFFF.
uint32_t random_code_point(std::mt19937 &random) {
    switch (random() % 8) {
    case 0: return 0x80 + random() % 0x780;
    case 1: return 0x800 + random() % 0xD000;   // up to U+D7FF
    case 2: return 0xE000 + random() % 0x1FFE;  // U+E000..U+FFFD
    case 3: return random() % 16 == 0 ? 0x10000 + random() % 0xFFFF : 0x41;
    default: return 0x20 + random() % 0x5F;
    }
}

void put_utf8(uint32_t cp, bytes *out) {
    if (cp < 0x80) {
        out->push_back(static_cast<unsigned char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<unsigned char>(0xC0 | cp >> 6));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<unsigned char>(0xE0 | cp >> 12));
        out->push_back(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<unsigned char>(0xF0 | cp >> 18));
        out->push_back(static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
}

void put_unit(uint16_t u, bool big, bytes *out) {
    out->push_back(static_cast<unsigned char>(big ? u >> 8 : u));
    out->push_back(static_cast<unsigned char>(big ? u : u >> 8));
}

bool big_endian_form(unicode_form f) {
    return f == unicode_form::utf16be || f == unicode_form::ucs2be ||
           ((f == unicode_form::utf16 || f == unicode_form::ucs2) && std::endian::native == std::endian::big);
}

// The text in the form, with the piece at `fault` broken: a byte no character starts with, a
// lone trailing byte, an overlong or surrogate sequence, a cut character (UTF-8); a lone or
// reversed surrogate (UTF-16 and UCS-2).
bytes encoded_text(unicode_form form, std::mt19937 &random, size_t fault) {
    bytes text;
    const bool big = big_endian_form(form);
    while (text.size() < 2 * TEXT_UNITS) {
        if (text.size() / (form == unicode_form::utf8 ? 1 : 2) == fault) {
            if (form == unicode_form::utf8) {
                static const bytes BROKEN[] = {{0xFF},
                                               {0x80},
                                               {0xC0, 0x80},
                                               {0xE0, 0x80, 0x80},
                                               {0xED, 0xA0, 0x80},
                                               {0xE3, 0x81},
                                               {0xC3},
                                               {0xF4, 0x90, 0x80, 0x80},
                                               {0xF0, 0x9F}};
                const bytes &b = BROKEN[random() % std::size(BROKEN)];
                text.insert(text.end(), b.begin(), b.end());
            } else {
                put_unit(static_cast<uint16_t>(random() % 2 ? 0xDC00 + random() % 0x400 : 0xD800 + random() % 0x400),
                         big, &text);
            }
        }
        const uint32_t cp = random_code_point(random);
        if (form == unicode_form::utf8) {
            put_utf8(cp, &text);
        } else if (cp >= 0x10000) {
            put_unit(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), big, &text);
            put_unit(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), big, &text);
        } else {
            put_unit(static_cast<uint16_t>(cp), big, &text);
        }
    }
    return text;
}

std::string describe(const step_result &r) {
    return "consumed " + std::to_string(r.consumed) + " produced " + std::to_string(r.produced) + " status " +
           std::to_string(static_cast<int>(r.status)) + " substitutions " + std::to_string(r.substitutions) +
           " code point " + std::to_string(r.code_point);
}

// Pieces of random length into rooms of random size, both sides alike; a step that stops on a
// refusal skips one byte (one unit when encoding) so that the rest is converted too.
template <typename Coder, typename In, typename Out, typename Step>
void compare_in_pieces(Coder with_runs, const std::vector<In> &input, std::mt19937 &random, Step step,
                       const std::string &what, size_t largest_piece = 40, size_t largest_room = 50) {
    Coder alone = with_runs;
    alone.runs = false;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t piece = std::min<size_t>(input.size() - pos, 1 + random() % largest_piece);
        const size_t room = random() % largest_room;
        std::vector<Out> out_runs(room + 1, 0xAA), out_alone(room + 1, 0xAA);
        const step_result a = step(&with_runs, input.data() + pos, piece, out_runs.data(), room);
        const step_result b = step(&alone, input.data() + pos, piece, out_alone.data(), room);
        ASSERT_EQ(describe(a), describe(b)) << what << " at " << pos << ", piece " << piece << ", room " << room;
        ASSERT_TRUE(std::equal(out_runs.begin(), out_runs.begin() + static_cast<long>(a.produced), out_alone.begin()))
            << what << " at " << pos;
        ASSERT_EQ(out_runs[room], 0xAA) << what << ": written past the room";
        pos += a.consumed;
        if (a.consumed == 0 && (a.status == step_status::invalid || a.status == step_status::unmappable)) ++pos;
        if (a.consumed == 0 && a.status == step_status::incomplete && piece == input.size() - pos) break;
    }
}

// GetParam(): the most the runs may use.
class UnicodeRuns : public ::testing::TestWithParam<unicode_blocks> {
  protected:
    void SetUp() override {
        limit_unicode_blocks(GetParam());
        if (dadeze::cli::unicode_blocks_in_use() != GetParam()) GTEST_SKIP() << "not on this processor";
    }
    void TearDown() override { limit_unicode_blocks(unicode_blocks::avx2); }
};

INSTANTIATE_TEST_SUITE_P(Paths, UnicodeRuns,
                         ::testing::Values(unicode_blocks::avx2, unicode_blocks::ssse3, unicode_blocks::none),
                         [](const ::testing::TestParamInfo<unicode_blocks> &p) {
                             return p.param == unicode_blocks::avx2    ? "Avx2"
                                    : p.param == unicode_blocks::ssse3 ? "Ssse3"
                                                                       : "Portable";
                         });

TEST_P(UnicodeRuns, DecodingAgreesWithThePerCharacterCode) {
    std::mt19937 random(1812);
    for (unicode_form form : FORMS) {
        for (bool substitute : {false, true}) {
            for (size_t fault = 0; fault < FAULT_SPAN; ++fault) {
                const bytes text = encoded_text(form, random, fault);
                unicode_decoder d;
                d.form = form;
                d.substitute = substitute;
                dadeze::cli::reset_decoder(&d);
                compare_in_pieces<unicode_decoder, unsigned char, uint16_t>(
                    d, text, random, decode_unicode,
                    "form " + std::to_string(static_cast<int>(form)) + " fault " + std::to_string(fault));
            }
        }
    }
}

TEST_P(UnicodeRuns, EncodingAgreesWithThePerCharacterCode) {
    std::mt19937 random(2412);
    for (unicode_form form : FORMS) {
        for (bool substitute : {false, true}) {
            for (size_t fault = 0; fault < FAULT_SPAN; ++fault) {
                std::vector<uint16_t> units;
                while (units.size() < TEXT_UNITS) {
                    if (units.size() == fault) units.push_back(static_cast<uint16_t>(0xD800 + random() % 0x800));
                    const uint32_t cp = random_code_point(random);
                    units.push_back(static_cast<uint16_t>(cp >= 0x10000 ? 0x3042 : cp));
                }
                unicode_encoder e;
                e.form = form;
                e.substitute = substitute;
                dadeze::cli::reset_encoder(&e);
                compare_in_pieces<unicode_encoder, uint16_t, unsigned char>(
                    e, units, random, encode_unicode,
                    "form " + std::to_string(static_cast<int>(form)) + " fault " + std::to_string(fault));
            }
        }
    }
}

// Whole texts in one call with ample room: the runs take nearly everything here.
TEST_P(UnicodeRuns, WholeTextsAgree) {
    std::mt19937 random(99);
    for (unicode_form form : FORMS) {
        for (int round = 0; round < 50; ++round) {
            const bytes text = encoded_text(form, random, random() % 2 ? TEXT_UNITS * 4 : random() % FAULT_SPAN);
            unicode_decoder with_runs;
            with_runs.form = form;
            with_runs.substitute = true;
            dadeze::cli::reset_decoder(&with_runs);
            unicode_decoder alone = with_runs;
            alone.runs = false;
            std::vector<uint16_t> a(text.size()), b(text.size());
            const step_result ra = decode_unicode(&with_runs, text.data(), text.size(), a.data(), a.size());
            const step_result rb = decode_unicode(&alone, text.data(), text.size(), b.data(), b.size());
            ASSERT_EQ(describe(ra), describe(rb));
            a.resize(ra.produced);
            b.resize(rb.produced);
            ASSERT_EQ(a, b);

            unicode_encoder enc_runs;
            enc_runs.form = form;
            dadeze::cli::reset_encoder(&enc_runs);
            unicode_encoder enc_alone = enc_runs;
            enc_alone.runs = false;
            bytes x(4 * a.size() + 8), y(4 * a.size() + 8);
            const step_result ea = encode_unicode(&enc_runs, a.data(), a.size(), x.data(), x.size());
            const step_result eb = encode_unicode(&enc_alone, a.data(), a.size(), y.data(), y.size());
            ASSERT_EQ(describe(ea), describe(eb));
            ASSERT_TRUE(std::equal(x.begin(), x.begin() + static_cast<long>(ea.produced), y.begin()));
        }
    }
}

// Both coders on one input with every cut of it and rooms around every block boundary: the
// whole step must end alike, and nothing may be written past the room.
void decode_every_cut(const bytes &text, const std::string &what) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32},
                            size_t{33}, text.size()}) {
            unicode_decoder with_runs;
            dadeze::cli::reset_decoder(&with_runs);
            unicode_decoder alone = with_runs;
            alone.runs = false;
            std::vector<uint16_t> a(room + 1, 0xAAAA), b(room + 1, 0xAAAA);
            const step_result ra = decode_unicode(&with_runs, text.data(), cut, a.data(), room);
            const step_result rb = decode_unicode(&alone, text.data(), cut, b.data(), room);
            ASSERT_EQ(describe(ra), describe(rb)) << what << ", cut " << cut << ", room " << room;
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(ra.produced), b.begin()))
                << what << ", cut " << cut << ", room " << room;
            ASSERT_EQ(a[room], 0xAAAA) << what << ": written past the room";
        }
    }
}

// A piece that needs a decision, at every position of the first blocks of texts of one-, two-
// and three-byte characters, decoded with every cut.
TEST_P(UnicodeRuns, DecodingBlocksStopWhereTheCharacterCodeDecides) {
    struct piece {
        const char *what;
        bytes b;
    };
    const piece pieces[] = {
        {"nothing", {}},
        {"byte FF", {0xFF}},
        {"bytes F5..F7, FE", {0xF5, 0xF7, 0xFE}},
        {"stray continuation", {0x80}},
        {"two stray continuations", {0xBF, 0x80}},
        {"overlong C0 80", {0xC0, 0x80}},
        {"overlong C1 BF", {0xC1, 0xBF}},
        {"overlong E0 80 80", {0xE0, 0x80, 0x80}},
        {"overlong E0 9F BF", {0xE0, 0x9F, 0xBF}},
        {"smallest three-byte E0 A0 80", {0xE0, 0xA0, 0x80}},
        {"surrogate ED A0 80", {0xED, 0xA0, 0x80}},
        {"surrogate ED BF BF", {0xED, 0xBF, 0xBF}},
        {"last before surrogates ED 9F BF", {0xED, 0x9F, 0xBF}},
        {"first after surrogates EE 80 80", {0xEE, 0x80, 0x80}},
        {"U+FFFF", {0xEF, 0xBF, 0xBF}},
        {"U+FEFF", {0xEF, 0xBB, 0xBF}},
        {"U+0080", {0xC2, 0x80}},
        {"U+07FF", {0xDF, 0xBF}},
        {"U+007F", {0x7F}},
        {"NUL", {0x00}},
        {"two-byte lead alone", {0xC3, 0x41}},
        {"three-byte lead, one continuation", {0xE3, 0x81, 0x41}},
        {"three-byte lead, two-byte lead after", {0xE3, 0xC3, 0xA9}},
        {"four-byte U+1F600", {0xF0, 0x9F, 0x98, 0x80}},
        {"four-byte U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}},
        {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}},
        {"cut four-byte", {0xF0, 0x9F, 0x98}},
    };
    // Fillers: which character surrounds the piece, so that it falls on every phase of a block.
    const bytes fillers[] = {{'a'}, {0xC3, 0xA9}, {0xE3, 0x81, 0x82}, {'a', 0xE3, 0x81, 0x82, 0xC3, 0xA9}};
    for (const piece &p : pieces) {
        for (const bytes &filler : fillers) {
            for (size_t at = 0; at < 40; ++at) {
                bytes text;
                while (text.size() < at) text.insert(text.end(), filler.begin(), filler.end());
                text.resize(at);  // may cut a filler character: that is a case too
                text.insert(text.end(), p.b.begin(), p.b.end());
                while (text.size() < at + 60) text.insert(text.end(), filler.begin(), filler.end());
                decode_every_cut(text, std::string(p.what) + " at " + std::to_string(at) + ", filler of " +
                                           std::to_string(filler.size()));
            }
        }
    }
}

// Units at the edges of each UTF-8 length and a surrogate, at every position of the first
// blocks, encoded to UTF-8 with every cut and rooms around the blocks' needs.
TEST_P(UnicodeRuns, EncodingBlocksStopWhereTheCharacterCodeDecides) {
    const uint16_t edges[] = {0x0000, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                              0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF};
    const std::vector<uint16_t> fillers[] = {{'a'}, {0x00E9}, {0x3042}, {'a', 0x3042, 0x00E9}};
    for (uint16_t edge : edges) {
        for (const std::vector<uint16_t> &filler : fillers) {
            for (size_t at = 0; at < 24; ++at) {
                std::vector<uint16_t> units;
                while (units.size() < at) units.insert(units.end(), filler.begin(), filler.end());
                units.resize(at);
                units.push_back(edge);
                while (units.size() < at + 30) units.insert(units.end(), filler.begin(), filler.end());
                for (bool substitute : {false, true}) {
                    for (size_t cut = 0; cut <= units.size(); ++cut) {
                        for (size_t room = 0; room <= 3 * units.size(); room += room < 72 ? 1 : 23) {
                            unicode_encoder with_runs;
                            with_runs.substitute = substitute;
                            dadeze::cli::reset_encoder(&with_runs);
                            unicode_encoder alone = with_runs;
                            alone.runs = false;
                            bytes a(room + 1, 0xAA), b(room + 1, 0xAA);
                            const step_result ra = encode_unicode(&with_runs, units.data(), cut, a.data(), room);
                            const step_result rb = encode_unicode(&alone, units.data(), cut, b.data(), room);
                            auto what = [&] {
                                return "unit " + std::to_string(edge) + " at " + std::to_string(at) + ", cut " +
                                       std::to_string(cut) + ", room " + std::to_string(room);
                            };
                            ASSERT_EQ(describe(ra), describe(rb)) << what();
                            ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(ra.produced), b.begin()))
                                << what();
                            ASSERT_EQ(a[room], 0xAA) << what() << ": written past the room";
                        }
                    }
                }
            }
        }
    }
}

// Long random texts of every density of two- and three-byte characters, in pieces and rooms
// large enough for many blocks, with a malformed piece now and then.
TEST_P(UnicodeRuns, LongRandomTextsAgreeInLargePieces) {
    std::mt19937 random(2026);
    for (int round = 0; round < 200; ++round) {
        const unsigned ascii = random() % 101, two = random() % 101;  // percent of characters
        bytes text;
        std::vector<uint16_t> units;
        while (text.size() < 3000) {
            const unsigned r = random() % 100;
            uint32_t cp = r < ascii              ? 0x20 + random() % 0x5F
                          : random() % 100 < two ? 0x80 + random() % 0x780
                                                 : 0x800 + random() % 0xF7FE;
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x3042;
            if (random() % 500 == 0) {
                text.push_back(static_cast<unsigned char>(0x80 + random() % 0x80));  // malformed
                units.push_back(static_cast<uint16_t>(0xD800 + random() % 0x800));   // refused
            }
            put_utf8(cp, &text);
            units.push_back(static_cast<uint16_t>(cp));
        }
        unicode_decoder d;
        dadeze::cli::reset_decoder(&d);
        compare_in_pieces<unicode_decoder, unsigned char, uint16_t>(
            d, text, random, decode_unicode, "decoding round " + std::to_string(round), 600, 700);
        unicode_encoder e;
        dadeze::cli::reset_encoder(&e);
        compare_in_pieces<unicode_encoder, uint16_t, unsigned char>(
            e, units, random, encode_unicode, "encoding round " + std::to_string(round), 600, 1800);
    }
}

}  // namespace
