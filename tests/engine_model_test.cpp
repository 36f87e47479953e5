// Every engine against a plain per-character model of its rules, written over the table's contents
// (maps of characters, not the image): random small tables of each type, random texts built to
// reach the run paths (runs of 7-bit and other characters, unmappable ones at any position), every
// substitution mode and pass-through option, and rooms from counting mode up to ample. Result,
// errno, counts, substitutions, the bytes written and the mode on exit must all agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace dadeze {
namespace {

using bytes = std::vector<unsigned char>;
using testing::context_options;
using testing::engine_run;
using testing::hex;
using testing::memory_table;

// What a model call reports, laid out to be compared field by field with an engine's run. produced
// counts bytes from UCS but units to UCS, so there output holds twice as many bytes. In counting
// mode produced grows while output stays empty.
struct model_run {
    int result = CONV_OK;
    size_t consumed = 0;
    size_t produced = 0;
    size_t substitutions = 0;
    bytes output;  // to UCS: host-order units
    uint32_t mode = 0;
};

// One random table in two forms: memory holds the image the engines run on, contents the character
// maps read back from that image for the model. random_table fills it; mapped and sequences are
// then the pools that the random inputs draw from.
struct model_table {
    uint16_t type = 0;
    build::table_contents contents;
    memory_table memory;
    std::vector<uint16_t> mapped;  // UCS-2 values with a from-UCS mapping
    std::vector<bytes> sequences;  // byte sequences with a to-UCS mapping
    // Double-byte and stateful: the second bytes of the pairs that decode. Multi-byte: per prefix
    // of a longer character, the lowest and highest byte that continues some character after it.
    std::set<unsigned char> trail_bytes;
    // Keyed by the bytes already read. The value is a range, not a set: with only 81 A0 and 81 A5
    // mapped, the prefix 81 holds A0 to A5, so A3 also continues it.
    std::map<bytes, std::pair<unsigned, unsigned>> continuations;
};

// The bytes that can continue a character, from the mappings alone.
void note_continuations(model_table &t) {
    const auto &bc = t.contents.byte_class;
    for (const auto &[seq, u] : t.contents.to_ucs) {
        if (seq.size() < 2) continue;
        // One set serves all lead bytes: a second byte seen after one lead counts as a
        // continuation after any other, even where that pair has no mapping.
        if (t.type == TABLE_DBCS && bc[seq[0]] != 1) t.trail_bytes.insert(seq[1]);
        if (t.type == TABLE_SOSI && seq[0] != 0 && seq[0] != SHIFT_OUT && seq[0] != SHIFT_IN)
            t.trail_bytes.insert(seq[1]);
        // A sequence whose length differs from the class of its first byte is left out, since
        // model_to_ucs takes a character's length from that class.
        if (t.type != TABLE_MBCS || seq.size() != bc[seq[0]]) continue;
        // Each proper prefix gets its own range, so a three-byte character adds one entry for its
        // first byte and one for its first two.
        for (size_t k = 1; k < seq.size(); ++k) {
            const bytes prefix(seq.begin(), seq.begin() + static_cast<long>(k));
            auto [range, fresh] = t.continuations.try_emplace(prefix, seq[k], seq[k]);
            if (!fresh) {
                range->second.first = std::min<unsigned>(range->second.first, seq[k]);
                range->second.second = std::max<unsigned>(range->second.second, seq[k]);
            }
        }
    }
}

// Whether byte c at position k of a character that starts with in[i..i+k) can continue it.
bool continues(const model_table &t, const bytes &in, size_t i, size_t k) {
    // The caller must have checked that i + k lies inside the input; nothing here tests it.
    const unsigned char c = in[i + k];
    if (t.type != TABLE_MBCS) return t.trail_bytes.count(c) != 0;
    auto range = t.continuations.find(bytes(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + k)));
    // A prefix without an entry, such as a lead byte with no characters, is continued by no byte.
    return range != t.continuations.end() && range->second.first <= c && c <= range->second.second;
}

// From UCS, per character: pass-through, table, substitution, then the room test.
model_run model_from_ucs(const model_table &t, const conv_context &c, const std::vector<uint16_t> &text, size_t room) {
    const auto &bc = t.contents.byte_class;
    // Room 0 asks for the count alone, except for single-byte tables, where it is an ordinary room
    // that the first character already overflows.
    const bool counting = room == 0 && t.type != TABLE_SBCS;
    const bool sub = substitutes_from_ucs(c.subst_mode);
    model_run r;
    uint32_t mode = c.shift_state;
    for (uint16_t u : text) {
        bytes out;
        bool unmappable = false;
        auto found = t.contents.from_ucs.find(u);
        // This comes before the table lookup, so a 7-bit value passes through even when it is
        // unmapped or mapped to something else. Only a byte of class 1 qualifies, because any
        // other would read back as the start of a longer character.
        if ((t.type == TABLE_DBCS || t.type == TABLE_MBCS) && c.map_irv && u <= 0x7F && bc[u] == 1) {
            out = {static_cast<unsigned char>(u)};
        } else if (found != t.contents.from_ucs.end()) {
            out = found->second;
            // The two flags only replace a mapping that is already one byte long. An unmapped
            // U+005C stays unmappable, and one mapped to two bytes keeps them.
            if (t.type == TABLE_MBCS && out.size() == 1) {
                if (u == 0x5C && (c.path_flag || c.all_flag) && bc[0x5C] == 1) out = {0x5C};
                if (u == 0x7E && (c.tilde_flag || c.all_flag) && bc[0x7E] == 1) out = {0x7E};
            }
        } else {
            unmappable = true;
        }
        // Tested before the room, so an unmappable character without substitution gives
        // CONV_EILSEQ even when the output is full.
        if (unmappable) {
            if (!sub) {
                r.result = CONV_EILSEQ;
                break;
            }
            // Counted before the room test: a substitute that does not fit is in this count
            // although its character is not consumed.
            ++r.substitutions;
            if (t.type == TABLE_SBCS) {
                out = {c.subchar[0]};
            } else if (t.type == TABLE_MBCS) {
                out.assign(c.subchar, c.subchar + c.subchar_len);
            } else {
                // The value decides the length, not subchar_len: 41 42 gives 0x4142 and two bytes,
                // while 00 41 gives 0x41 and one byte. In a stateful table that also decides which
                // mode the substitute needs.
                unsigned v = c.subchar_len == 1 ? c.subchar[0] : (c.subchar[0] << 8 | c.subchar[1]);
                out = v < 0x100 ? bytes{static_cast<unsigned char>(v)}
                                : bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            }
        }
        // Kept apart from mode until the character is known to fit, so that CONV_E2BIG leaves the
        // mode as it was before the character.
        uint32_t next_mode = mode;
        if (t.type == TABLE_SOSI) {
            next_mode = out.size() == 2 ? 1 : 0;
            // The shift byte becomes part of the character's output, so both are written or
            // neither. A double-byte character met in mode 0 needs three bytes; with two left the
            // call stops with nothing of it written.
            if (next_mode != mode) out.insert(out.begin(), next_mode ? SHIFT_OUT : SHIFT_IN);
        }
        if (!counting) {
            // The subtraction cannot wrap: outside counting mode produced grows only after this
            // test has passed, so it stays at or below room.
            if (room - r.produced < out.size()) {
                r.result = CONV_E2BIG;
                break;
            }
            r.output.insert(r.output.end(), out.begin(), out.end());
        }
        r.produced += out.size();
        ++r.consumed;
        mode = next_mode;
    }
    // Counting must not move the converter, so a stateful call reports the mode it was entered
    // with. Otherwise the last character's mode stands, and no closing SI is added at the end of
    // the text.
    r.mode = (t.type == TABLE_SOSI && counting) ? c.shift_state : mode;
    return r;
}

// Leaves v untouched when the sequence has no mapping, so the caller has to supply the value for
// that case.
bool lookup(const model_table &t, const bytes &seq, uint16_t *v) {
    auto found = t.contents.to_ucs.find(seq);
    if (found == t.contents.to_ucs.end()) return false;
    *v = found->second;
    return true;
}

// To UCS, per character: length and completeness, pass-through, table, substitution, room.
model_run model_to_ucs(const model_table &t, const conv_context &c, const bytes &in, size_t room) {
    const auto &bc = t.contents.byte_class;
    const bool sub = substitutes_to_ucs(c.subst_mode);
    model_run r;
    size_t work = in.size();
    int pending = CONV_OK;
    // The single-byte rule: input longer than the room is clipped first, and the first byte left
    // out decides the result. With room 3 and five bytes, three are converted and in[3] gives
    // CONV_EILSEQ if it is unmapped and substitution is off, otherwise CONV_E2BIG.
    if (t.type == TABLE_SBCS && work > room) {
        uint16_t v;
        work = room;
        pending = (!lookup(t, {in[room]}, &v) && !sub) ? CONV_EILSEQ : CONV_E2BIG;
    }
    const bool counting = room == 0 && t.type != TABLE_SBCS;
    uint32_t mode = c.shift_state;
    size_t i = 0;
    while (i < work) {
        const unsigned char b = in[i];
        size_t length = 1;
        uint16_t v = UNMAPPED;
        bool stays = false;
        if (t.type == TABLE_SOSI) {
            // A shift into the mode already in force is an error that substitution does not cover.
            if ((mode == 0 && b == SHIFT_IN) || (mode == 1 && b == SHIFT_OUT)) {
                r.result = CONV_EILSEQ;
                break;
            }
            // A shift is consumed without producing a unit and without a room test, so shifts that
            // follow the last character that fits are still taken and still change the mode.
            if (b == SHIFT_IN || b == SHIFT_OUT) {
                mode = b == SHIFT_OUT;
                ++i;
                continue;
            }
            length = mode ? 2 : 1;
        } else if (t.type == TABLE_DBCS) {
            // Any class other than 1 makes a double-byte lead.
            length = bc[b] == 1 ? 1 : 2;
            stays = length == 1 && c.map_irv && b <= 0x7F;
        } else if (t.type == TABLE_MBCS) {
            // An invalid first byte ends the call even with substitution on, unlike a well-formed
            // character without a mapping.
            if (bc[b] == CLASS_INVALID) {
                r.result = CONV_EILSEQ;
                break;
            }
            length = bc[b];
            // Decided on the byte alone, without the table: an unmapped byte 5C still becomes
            // U+005C under its flag, whereas from UCS the flag needs an existing one-byte mapping.
            stays = length == 1 && ((c.map_irv && b <= 0x7F) || (b == 0x5C && (c.path_flag || c.all_flag)) ||
                                    (b == 0x7E && (c.tilde_flag || c.all_flag)));
        }
        // The character ends before a byte that cannot continue it; it is incomplete only when
        // every byte of it that is there continues it.
        bool cut_short = false;
        // Example: a three-byte lead at the very end of the input keeps length 3 and is
        // incomplete. The same lead followed by a byte that cannot continue it gets length 1, and
        // that byte is then read as the start of the next character.
        for (size_t k = 1; k < length; ++k) {
            if (i + k == work) break;
            if (!continues(t, in, i, k)) {
                // k is at least 1, so a character cut short still moves the input forward. In
                // double-byte mode this also lets a shift byte after a lone first byte act as a
                // shift, unless some pair has it as second byte.
                length = k;
                cut_short = true;
                break;
            }
        }
        // Comes before substitution and the room test: an incomplete character gives CONV_EINVAL
        // whatever the mode or the room, and i stays at its first byte.
        if (work - i < length) {
            r.result = CONV_EINVAL;
            break;
        }
        const bytes seq(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + length));
        // The order matters: a pass-through byte skips the table, and neither a character cut
        // short nor a stateful pair that starts with 0 is looked up. Both count as unmapped
        // whatever the table holds.
        if (stays) v = b;
        else if (cut_short || (t.type == TABLE_SOSI && length == 2 && b == 0) || !lookup(t, seq, &v)) v = UNMAPPED;
        if (v == UNMAPPED) {
            if (!sub) {
                r.result = CONV_EILSEQ;
                break;
            }
            // As from UCS, the substitution is counted before the room test, so one that does not
            // fit is still in the count.
            ++r.substitutions;
            v = c.ucs_subst;
        }
        if (!counting) {
            // Each character gives exactly one unit, so here the room is a number of units and
            // equality is enough to detect that it is full.
            if (r.produced == room) {
                r.result = CONV_E2BIG;
                break;
            }
            r.output.push_back(0);
            r.output.push_back(0);
            store_unit(r.output.data() + r.output.size() - 2, v);
        }
        ++r.produced;
        i += length;
    }
    // i still points at the start of the character that stopped the loop, so shifts before it are
    // consumed and it is not.
    r.consumed = i;
    // The result of the clipped single-byte input applies only when the loop met no error; an
    // unmapped byte within the room comes first.
    if (r.result == CONV_OK) r.result = pending;
    r.mode = (t.type == TABLE_SOSI && counting) ? c.shift_state : mode;
    return r;
}

// A fresh UCS-2 value from a few high bytes, so that rows stay few.
uint16_t fresh_ucs(std::mt19937 &random, std::set<uint16_t> &used, bool seven_bit) {
    static const uint16_t HIGH[] = {0x00, 0x01, 0x30, 0x4E, 0xFF};
    for (unsigned tries = 0;; ++tries) {
        // The 128 7-bit values can run out, so after 65 failed tries the draw widens to all the
        // high bytes. These offer 1279 values (5 times 256, less U+FFFF), and the loop ends only
        // if one of them is still free.
        if (tries > 64) seven_bit = false;
        uint16_t u = seven_bit ? static_cast<uint16_t>(random() % 0x80)
                               : static_cast<uint16_t>(HIGH[random() % 5] << 8 | (random() % 256));
        // The insert both tests and reserves the value, so no two characters of a table share one.
        if (u == 0xFFFF || !used.insert(u).second) continue;
        return u;
    }
}

// A random table of the type: 7-bit bytes mostly themselves, some 7-bit bytes lead bytes or other
// characters, some 7-bit values mapped to long characters, some unmapped.
bool random_table(uint16_t type, std::mt19937 &random, model_table *t) {
    build::code_set_description d;
    d.table_type = type;
    std::set<uint16_t> used;
    std::array<uint16_t, 256> classes{};
    // Each call draws from the generator, so adding, removing or reordering calls changes all the
    // tables that follow from the same seed.
    auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    auto add = [&](bytes b) {
        const bool seven = chance(10);
        d.mappings.push_back({std::move(b), fresh_ucs(random, used, seven)});
    };
    const bool seven_bit_single = chance(50);  // opens the 7-bit run paths to UCS
    // Single-byte: every byte mapped, so that invalid_byte is a real character (invalid_byte_ucs).
    const bool every_byte = type == TABLE_SBCS && chance(30);
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t cls = 1;
        // Byte 0 is never a double-byte lead.
        if (type == TABLE_DBCS && b != 0 && chance(b < 0x80 ? 5 : 35)) cls = 2;
        if (type == TABLE_MBCS) {
            const unsigned pick = random() % 100;
            // The chain falls through for 7-bit bytes too: a pick of 85 or more skips classes 2
            // and 3 and gives class 4 (85 to 89), class 5 (90 to 92) or an invalid byte (93 to
            // 99).
            if (b < 0x80 && pick < 85) cls = 1;
            else if (pick < 40) cls = 1;
            else if (pick < 70) cls = 2;
            else if (pick < 85) cls = 3;
            else if (pick < 90) cls = 4;
            else if (pick < 93) cls = 5;
            else cls = CLASS_INVALID;
        }
        if (seven_bit_single && b < 0x80) cls = 1;
        classes[b] = cls;
        // In a stateful table these two bytes are shifts, so they get no character.
        if (type == TABLE_SOSI && (b == SHIFT_OUT || b == SHIFT_IN)) continue;
        if (cls == 1) {
            if (!every_byte && chance(12)) continue;  // no mapping
            // An earlier byte may have drawn this value through add. The insert then fails and the
            // byte gets a fresh value instead, which keeps the mappings one to one.
            if (b < 0x80 && chance(85) && used.insert(static_cast<uint16_t>(b)).second)
                d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
            else add({static_cast<unsigned char>(b)});
        } else if (cls != CLASS_INVALID) {
            // Between none and eleven characters per lead. A lead with none is kept on purpose of
            // coverage: no byte continues it, unless another lead of a double-byte table supplies
            // the second byte.
            const unsigned count = random() % 12;
            std::set<bytes> seen;
            for (unsigned k = 0; k < count; ++k) {
                bytes seq{static_cast<unsigned char>(b)};
                // Continuation bytes come from A0 to A7 only, so draws repeat, which is why seen
                // filters them. The same bytes can also be singles or leads, so what follows a
                // broken character often decodes by itself.
                for (unsigned n = 1; n < cls; ++n) seq.push_back(static_cast<unsigned char>(0xA0 + random() % 8));
                if (seen.insert(seq).second) add(seq);
            }
        }
    }
    if (type == TABLE_SOSI) {
        // Makes 48 to 120 draws of pairs. Leads may equal single bytes, as the mode tells them
        // apart, and second bytes stay within 40 to 4F except for a few that may be any value,
        // shift bytes included.
        const unsigned leads = 6 + random() % 10;
        std::set<bytes> seen;
        for (unsigned k = 0; k < leads * 8; ++k) {
            unsigned lead = 0x40 + random() % 0xBF;
            if (chance(5)) lead = 1 + random() % 0x7F;
            if (lead == SHIFT_OUT || lead == SHIFT_IN || lead > 0xFF) continue;
            unsigned char second = static_cast<unsigned char>(chance(5) ? (random() % 256) : 0x40 + random() % 16);
            bytes seq{static_cast<unsigned char>(lead), second};
            if (seen.insert(seq).second) d.mappings.push_back({seq, fresh_ucs(random, used, chance(10))});
        }
    }
    if (type == TABLE_DBCS || type == TABLE_MBCS) d.byte_class = classes;
    std::string error;
    t->type = type;
    // A refusal is not a failure here; the test skips the round and checks at the end that enough
    // tables were built.
    if (!build::build_table_image(d, &t->memory.image, &error)) return false;  // a description the builder refuses
    // What the builder makes, the module must load.
    const int status = check_table_image(t->memory.image.data(), t->memory.image.size());
    if (status != ST_OK) {
        ADD_FAILURE() << "the load check refuses a table the builder made (status " << status << ")";
        return false;
    }
    // Read back from the image rather than copied from the description, so that model and engines
    // answer for the same table.
    t->contents = build::read_table_contents(t->memory.image.data());
    for (const auto &[u, b] : t->contents.from_ucs) t->mapped.push_back(u);
    for (const auto &[b, u] : t->contents.to_ucs) t->sequences.push_back(b);
    note_continuations(*t);
    // random_text and random_bytes take a remainder by the size of these pools, so neither may be
    // empty.
    return !t->mapped.empty() && !t->sequences.empty();
}

// Runs of 7-bit values, of mapped values and of a mix, with unmappable values and the two
// pass-through characters sprinkled in.
std::vector<uint16_t> random_text(const model_table &t, std::mt19937 &random) {
    std::vector<uint16_t> text;
    const size_t length = random() % 2 ? random() % 41 : random() % 90;
    // Sets how often an odd unit appears in this text: 30 means about one in thirty, and 1 makes
    // every unit odd.
    const unsigned rare = 1 + random() % 30;
    while (text.size() < length) {
        const unsigned kind = random() % 3;
        const size_t run = 1 + random() % 20;
        for (size_t k = 0; k < run && text.size() < length; ++k) {
            if (random() % rare == 0) {
                const unsigned odd = random() % 3;
                // U+E000 to U+E03F are unmapped, since fresh_ucs has no high byte E0 to draw.
                text.push_back(odd == 0 ? 0x5C : odd == 1 ? 0x7E : static_cast<uint16_t>(0xE000 + random() % 64));
            } else if (kind == 0 || (kind == 2 && random() % 2)) {
                text.push_back(static_cast<uint16_t>(random() % 0x80));
            } else {
                text.push_back(t.mapped[random() % t.mapped.size()]);
            }
        }
    }
    return text;
}

// Builds input mostly from whole characters of the table, so that it decodes for long stretches,
// with stray bytes, shifts and broken characters between. Whole sequences are appended, so the
// result can run a little past length.
bytes random_bytes(const model_table &t, std::mt19937 &random) {
    bytes in;
    const size_t length = random() % 2 ? random() % 48 : 60 + random() % 80;
    const unsigned rare = 1 + random() % 30;
    bool seven_run = random() % 2;
    while (in.size() < length) {
        if (random() % rare == 0) {
            const unsigned odd = random() % 5;
            if (odd == 4) {
                // A character cut short: its first bytes, then whatever comes next.
                const bytes &seq = t.sequences[random() % t.sequences.size()];
                // Takes from one byte up to the whole sequence, so now and then the character is
                // complete after all.
                in.insert(in.end(), seq.begin(), seq.begin() + static_cast<long>(1 + random() % seq.size()));
                continue;
            }
            in.push_back(odd == 0 ? SHIFT_OUT : odd == 1 ? SHIFT_IN : static_cast<unsigned char>(random() % 256));
            continue;
        }
        if (random() % 8 == 0) seven_run = !seven_run;
        // Left out for stateful tables, whose input is made of table characters and shifts.
        if (seven_run && t.type != TABLE_SOSI) {
            in.push_back(static_cast<unsigned char>(random() % 0x80));
            continue;
        }
        const bytes &seq = t.sequences[random() % t.sequences.size()];
        // The shift is added without tracking the mode, so it may repeat the one in force and end
        // the call, and characters without it may be read in the wrong mode. Both are cases the
        // engine and the model must agree on.
        if (t.type == TABLE_SOSI && random() % 3 == 0) in.push_back(seq.size() == 2 ? SHIFT_OUT : SHIFT_IN);
        in.insert(in.end(), seq.begin(), seq.end());
    }
    return in;
}

std::string describe(int result, size_t consumed, size_t produced, size_t subs, const bytes &out, uint32_t mode) {
    return "result " + std::to_string(result) + ", consumed " + std::to_string(consumed) + ", produced " +
           std::to_string(produced) + ", substitutions " + std::to_string(subs) + ", mode " + std::to_string(mode) +
           ", output " + hex(out);
}

// 4321 is the marker the test puts in errno before each call: a successful call must leave errno
// as it found it.
int errno_of(int result) {
    return result == CONV_E2BIG ? E2BIG : result == CONV_EILSEQ ? EILSEQ : result == CONV_EINVAL ? EINVAL : 4321;
}

struct engine_pair {
    uint16_t type;
    engine_fn from_ucs;
    engine_fn to_ucs;
};

class EngineModel : public ::testing::TestWithParam<engine_pair> {};

std::string pair_name(const ::testing::TestParamInfo<engine_pair> &info) {
    // Indexed by the table type's value, so the names must stay in the order of those values.
    static const char *const NAMES[] = {"", "Sbcs", "Dbcs", "Mbcs", "Sosi"};
    return NAMES[info.param.type];
}

TEST_P(EngineModel, AgreesWithThePerCharacterRules) {
    const engine_pair pair = GetParam();
    // A fixed seed for each type, so a failure comes back with the same table and round number on
    // the next run.
    std::mt19937 random(2024 + pair.type);
    size_t tables = 0, failures = 0;
    for (unsigned round = 0; round < 400 && failures < 5; ++round) {
        model_table t;
        if (!random_table(pair.type, random, &t)) continue;
        ++tables;
        for (unsigned trial = 0; trial < 60 && failures < 5; ++trial) {
            context_options options;
            options.subst_mode = random() % 4;
            const size_t sublen = pair.type == TABLE_MBCS ? 1 + random() % 4 : 1 + random() % 2;
            options.subchar.clear();
            for (size_t k = 0; k < sublen; ++k)
                options.subchar.push_back(
                    static_cast<unsigned char>(random() % 4 == 0 ? 0x00 : 0x40 + random() % 0x80));
            // A leading zero is kept only in a two-byte substitute of a double-byte or stateful
            // table, where the model shortens it to one byte.
            if (options.subchar[0] == 0 && (sublen == 1 || pair.type == TABLE_MBCS)) options.subchar[0] = 0x3F;
            if (pair.type == TABLE_MBCS)
                for (auto &s : options.subchar) s = s == 0 ? 0x3F : s;
            options.map_irv = random() % 2;
            options.path_flag = random() % 4 == 0;
            options.tilde_flag = random() % 4 == 0;
            options.all_flag = random() % 6 == 0;
            conv_context context = testing::make_context(t.memory, options);
            const bool from = random() % 2;
            bytes input;
            std::vector<uint16_t> text;
            if (from) {
                text = random_text(t, random);
                input = testing::units_to_bytes(text);
            } else {
                input = random_bytes(t, random);
            }
            const size_t items = from ? text.size() : input.size();
            // Room 0, a large one, one anywhere up to about three per item, and a small one of 7
            // to 17. For ten items that is 0, 43, 1 to 32, and 7 to 17.
            std::vector<size_t> rooms = {0, items * 4 + 3, 1 + random() % (items * 3 + 2), 7 + random() % 11};
            for (size_t room : rooms) {
                const uint32_t mode_in = pair.type == TABLE_SOSI ? random() % 2 : 0;
                // Set again for every room, because the previous engine call left its exit mode in
                // the shared context.
                context.shift_state = mode_in;
                // The model must run before the engine: it reads the entry mode from the same
                // context that the engine then updates.
                const model_run want =
                    from ? model_from_ucs(t, context, text, room) : model_to_ucs(t, context, input, room);
                errno = 4321;
                const engine_run got =
                    testing::run_engine(from ? pair.from_ucs : pair.to_ucs, from, context, input, room);
                // Saved at once, before building the failure message can change errno.
                const int got_errno = errno;
                const bool same = got.result == want.result && got.consumed == want.consumed &&
                                  got.produced == want.produced && got.substitutions == want.substitutions &&
                                  got.output == want.output && context.shift_state == want.mode &&
                                  got_errno == errno_of(want.result);
                if (!same) {
                    ++failures;
                    ADD_FAILURE() << (from ? "from UCS" : "to UCS") << " table " << round << " room " << room
                                  << " mode in " << mode_in << " subst " << options.subst_mode << " irv "
                                  << options.map_irv << " path " << options.path_flag << " tilde " << options.tilde_flag
                                  << " all " << options.all_flag << " subchar " << hex(options.subchar) << "\n input  "
                                  << hex(input) << "\n engine "
                                  << describe(got.result, got.consumed, got.produced, got.substitutions, got.output,
                                              context.shift_state)
                                  << " errno " << got_errno << "\n model  "
                                  << describe(want.result, want.consumed, want.produced, want.substitutions,
                                              want.output, want.mode);
                }
            }
        }
    }
    // Guards against a test that passes because the builder refused nearly all of the 400
    // descriptions.
    EXPECT_GT(tables, 100u) << "too few random tables could be built";
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineModel,
                         ::testing::Values(engine_pair{TABLE_SBCS, sbcs_from_ucs, sbcs_to_ucs},
                                           engine_pair{TABLE_DBCS, dbcs_from_ucs, dbcs_to_ucs},
                                           engine_pair{TABLE_MBCS, mbcs_from_ucs, mbcs_to_ucs},
                                           engine_pair{TABLE_SOSI, sosi_from_ucs, sosi_to_ucs}),
                         pair_name);

}  // namespace
}  // namespace dadeze
