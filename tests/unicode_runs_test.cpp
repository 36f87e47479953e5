// The Unicode forms' runs (SIMD blocks and the scalar stretches between them) against the
// per-character code alone: random texts of every length class, with a malformed or refused
// piece at each position of the first blocks, fed in pieces cut anywhere into rooms of any size.
// Every step must end alike: consumed, produced, status, substitutions, the character at the
// stop, the output bytes and the state after.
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
using dadeze::cli::step_result;
using dadeze::cli::step_status;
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
                       const std::string &what) {
    Coder alone = with_runs;
    alone.runs = false;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t piece = std::min<size_t>(input.size() - pos, 1 + random() % 40);
        const size_t room = random() % 50;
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

TEST(UnicodeRuns, DecodingAgreesWithThePerCharacterCode) {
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

TEST(UnicodeRuns, EncodingAgreesWithThePerCharacterCode) {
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
TEST(UnicodeRuns, WholeTextsAgree) {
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

}  // namespace
