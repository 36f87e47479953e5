// The modifier string: grammar, keywords, value parsers, limits and the LC_DOSPATH defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dadeze/dadeze.h"
#include "interface/context.h"
#include "interface/modifiers.h"
#include "support/engine_driver.h"
#include "support/table_files.h"

namespace dadeze {
namespace {

using testing::hex;
using testing::scoped_env;

// A fresh option list and its targets for one parse, as an open builds them.
struct parsed {
    option_values values;
    // One record more than there are options. The extra one ends the list with a null keyword,
    // which records_where_each_value_lies checks.
    option_record records[OPTION_COUNT + 1];
    // What parse_modifiers returned: the number of items taken, or -1 when the text was rejected.
    int result;
};

// Builds the defaults first and then lets the text override them, so an option the text leaves out
// keeps its default in values. The records of an accepted text point into the characters of the
// string passed in, so a test that reads them must keep that string alive and unchanged.
parsed parse(const std::string &text) {
    parsed p{};
    build_option_list(&p.values, p.records);
    p.result = parse_modifiers(text.c_str(), p.records);
    return p;
}

// Reads the substitution bytes as text up to the first zero byte, and no further than the array if
// there is none. A subchar given as \x00 therefore reads as "", just like one that was never
// given; the count checked in subchar_plain_text_and_escapes tells such values apart.
std::string subchar_text(const subchar_value &value) {
    return std::string(reinterpret_cast<const char *>(value.bytes),
                       strnlen(reinterpret_cast<const char *>(value.bytes), sizeof value.bytes));
}

std::string repeat(const std::string &piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Every way a text is rejected.
TEST(modifier_grammar, rejections) {
    scoped_env no_dospath("LC_DOSPATH", std::nullopt);
    const struct {
        std::string text;
        // Shown in the failure trace and not checked; a rejection carries no reason that a test
        // could compare.
        const char *why;
    } cases[] = {
        {"@", "only the @"},
        {"@map=irv,", "trailing comma"},
        {"@map=irv,,sub=yes", "two commas in a row"},
        {"@,map=irv", "empty first item"},
        {"@map", "item without ="},
        {"@map,sub=yes", "the first = lies beyond the item"},
        {"@map=", "nothing after ="},
        {"@map=,sub=yes", "nothing of the item after ="},
        {"@=irv", "empty key"},
        {"@SUB=yes", "keys are case-sensitive"},
        {"@Map=irv", "keys are case-sensitive"},
        {"@sub =yes", "blank before ="},
        {"@ sub=yes", "blank before the key"},
        {"@su=yes", "prefix of a keyword"},
        {"@s=yes", "prefix of a keyword"},
        {"@subcharx=a", "extension of a keyword"},
        {"@mapx=irv", "extension of a keyword"},
        {"@alls=yes", "extension of a keyword"},
        {"@sub=yes,su=no", "prefix after the keyword was given"},
        {"@subchar=a,subcharx=b", "extension after the keyword was given"},
        {"@@map=irv", "a second @ belongs to the key"},
        {"@bogus=1", "no such keyword"},
        {"@sub=yes,sub=yes", "given twice, same value"},
        {"@sub=yes,sub=no", "given twice, different values"},
        {"@subchar=a,map=irv,subchar=b", "given twice, apart"},
        {"@map=irv@", "a second @ belongs to the value"},
        {"@map= irv", "blank after = is part of the value"},
        {"@sub=yes ", "trailing blank is part of the value"},
        {"@endian= big", "blank in an endian value"},
        {"@path= yes", "blank in a yes/no value"},
        {"@map=IRV", "values are case-sensitive"},
        {"@sub=to_ucs", "not an accepted sub value"},
        {"@tilde=1", "not an accepted yes/no value"},
        {"@all=yes=no", "= inside a yes/no value"},
        {"@endian=bigger", "longer than the name it starts like"},
        {"@subchar=" + std::string(36, 'a'), "plain subchar of 36 characters"},
        {"@subchar=\\x100", "escape above 255"},
        {"@subchar=\\d" + std::string(260, '0') + "65", "value of 264 characters"},
        {"@map=irv,sub=yes,bogus", "a later item without ="},
    };
    // Only the result is compared, since the targets of a rejected text are not part of what is
    // promised here. The row with 260 zeros is 2 + 260 + 2 = 264 characters long and its number is
    // a valid 65, so its length alone gets it rejected; with 259 zeros the same value is accepted
    // below.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\": " + c.why);
        EXPECT_EQ(parse(c.text).result, -1);
    }
}

// One accepted text and the state it must leave. The member defaults equal what the empty text
// leaves, so a row names just the fields its text changes, and the checks still catch an item that
// touches another option's target.
struct accepted_case {
    std::string text;
    // Expected result, which is the number of items in the text: 0 for the empty text and 7 for
    // the row that gives each keyword once.
    int count;
    int32_t map = 0;
    // The same value that from-ucs stores, so leaving sub out and writing sub=from-ucs come to the
    // same.
    int32_t sub = 2;
    std::string subchar{};
    // Zero here is the order an open gets without an endian item; the defaults test below names it
    // DZ_ORDER_SYSTEM.
    uint32_t first = 0;
    uint32_t second = 0;
    int32_t path = 0;
    int32_t tilde = 0;
    int32_t all = 0;
};

TEST(modifier_grammar, accepted_texts_and_targets) {
    // Without this, a run with LC_DOSPATH in its environment would start path and tilde at 1, and
    // the rows that leave them out would fail.
    scoped_env no_dospath("LC_DOSPATH", std::nullopt);
    const accepted_case cases[] = {
        {.text = "", .count = 0},
        {.text = "@map=irv", .count = 1, .map = 1},
        {.text = "map=irv", .count = 1, .map = 1},  // the leading @ is optional
        {.text = "@sub=yes,map=irv", .count = 2, .map = 1, .sub = 3},
        {.text = "@sub=no", .count = 1, .sub = 0},
        {.text = "@subchar==", .count = 1, .subchar = "="},
        {.text = "@subchar=a=b@c", .count = 1, .subchar = "a=b@c"},
        {.text = "@subchar= ", .count = 1, .subchar = " "},  // a blank is a plain substitution byte
        {.text = "@subchar=\\x2c", .count = 1, .subchar = ","},
        {.text = "@subchar=\\x00", .count = 1, .subchar = ""},
        {.text = "@endian=big:little", .count = 1, .first = DZ_ORDER_BIG, .second = DZ_ORDER_LITTLE},
        {.text = "@all=yes,tilde=yes,path=yes", .count = 3, .path = 1, .tilde = 1, .all = 1},
        {.text = "@map=none,sub=to-ucs,subchar=\\d63,endian=l,path=no,tilde=yes,all=no",
         .count = 7,
         .sub = 1,
         .subchar = "?",
         .first = DZ_ORDER_LITTLE,
         .second = DZ_ORDER_LITTLE,
         .tilde = 1},
        // The longest value: 263 characters of one escape with leading zeros.
        {.text = "@subchar=\\d" + std::string(259, '0') + "65", .count = 1, .subchar = "A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const parsed p = parse(c.text);
        EXPECT_EQ(p.result, c.count);
        EXPECT_EQ(p.values.map, c.map);
        EXPECT_EQ(p.values.sub, c.sub);
        // Compared as text, so the \x00 row expects an empty string. Exact bytes and counts are
        // left to the parser's own test.
        EXPECT_EQ(subchar_text(p.values.subchar), c.subchar);
        EXPECT_EQ(p.values.endian.first, c.first);
        EXPECT_EQ(p.values.endian.second, c.second);
        EXPECT_EQ(p.values.path, c.path);
        EXPECT_EQ(p.values.tilde, c.tilde);
        EXPECT_EQ(p.values.all, c.all);
    }
}

TEST(modifier_grammar, records_where_each_value_lies) {
    // Held in a named string because the records are compared by address with this very buffer. In
    // it the value "yes" starts at offset 5, after "@sub=", and "b:little" starts at offset 16 and
    // is 8 characters long.
    const std::string text = "@sub=yes,endian=b:little";
    const parsed p = parse(text);
    ASSERT_EQ(p.result, 2);
    // Records are found by keyword, so the test does not depend on the order in which
    // build_option_list lays them out.
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        const option_record &r = p.records[i];
        SCOPED_TRACE(r.keyword);
        if (std::strcmp(r.keyword, "sub") == 0) {
            // Compares pointers, not characters: the value must lie inside the caller's text, with
            // its length marking the end because a comma follows it instead of a zero byte.
            EXPECT_EQ(r.value, text.c_str() + 5);
            EXPECT_EQ(r.value_len, 3);
        } else if (std::strcmp(r.keyword, "endian") == 0) {
            EXPECT_EQ(r.value, text.c_str() + 16);
            EXPECT_EQ(r.value_len, 8);
        } else {
            // An option that was not given keeps a null value and a length of -1, which sets it
            // apart from one that was given.
            EXPECT_EQ(r.value, nullptr);
            EXPECT_EQ(r.value_len, -1);
        }
    }
    EXPECT_EQ(p.records[OPTION_COUNT].keyword, nullptr);
}

// The variable changes defaults only, so an explicit item wins. With it set, "@path=no" gives path
// 0 while tilde, which the text does not mention, stays 1. The option all is never turned on this
// way.
TEST(modifier_defaults, lc_dospath_turns_path_and_tilde_on) {
    const struct {
        std::optional<std::string> dospath;
        std::string text;
        int32_t path, tilde, all;
    } cases[] = {
        {std::nullopt, "", 0, 0, 0},
        {std::string(""), "", 1, 1, 0},  // present with an empty value counts
        {std::string("anything"), "", 1, 1, 0},
        {std::string(""), "@path=no", 0, 1, 0},
        {std::string(""), "@tilde=no", 1, 0, 0},
        {std::nullopt, "@path=yes", 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("LC_DOSPATH " + (c.dospath ? "\"" + *c.dospath + "\"" : std::string("unset")) + ", text \"" +
                     c.text + "\"");
        // Has to be in place before parse runs, because the defaults are worked out inside that
        // call. It lasts for one row, so no row sees the setting of another.
        scoped_env env("LC_DOSPATH", c.dospath);
        const parsed p = parse(c.text);
        // The texts hold no item or one item, so 0 and 1 are both fine here; the point is that
        // none is rejected.
        EXPECT_GE(p.result, 0);
        EXPECT_EQ(p.values.path, c.path);
        EXPECT_EQ(p.values.tilde, c.tilde);
        EXPECT_EQ(p.values.all, c.all);
        // From here on the checks are the same for each row: the other options must not react to
        // LC_DOSPATH.
        EXPECT_EQ(p.values.map, 0);
        EXPECT_EQ(p.values.sub, int32_t(SUB_FROM_UCS));
        EXPECT_EQ(p.values.subchar.bytes[0], 0);
        EXPECT_EQ(p.values.endian.first, DZ_ORDER_SYSTEM);
        EXPECT_EQ(p.values.endian.second, DZ_ORDER_SYSTEM);
    }
}

TEST(modifier_values, choice_parsers) {
    const struct {
        value_parser parser;
        const char *name;
        const char *value;
        // A negative number can mark rejection because the accepted words store values from 0 to
        // 3.
        int32_t stored;  // -1: rejected
    } cases[] = {
        {parse_map, "map", "irv", 1},         {parse_map, "map", "none", 0},     {parse_map, "map", "irv@", -1},
        {parse_map, "map", "ir", -1},         {parse_map, "map", "", -1},        {parse_sub, "sub", "no", 0},
        {parse_sub, "sub", "to-ucs", 1},      {parse_sub, "sub", "from-ucs", 2}, {parse_sub, "sub", "yes", 3},
        {parse_sub, "sub", "Yes", -1},        {parse_sub, "sub", "yes ", -1},    {parse_sub, "sub", "to-ucsx", -1},
        {parse_yes_no, "yes/no", "yes", 1},   {parse_yes_no, "yes/no", "no", 0}, {parse_yes_no, "yes/no", "y", -1},
        {parse_yes_no, "yes/no", "none", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " value \"" + c.value + "\"");
        // A value no row expects, so a parser that reports success without storing anything is
        // caught.
        int32_t target = 77;
        const int result = c.parser(c.value, &target);
        if (c.stored < 0) {
            // A rejected value is judged by the negative result alone; what the target holds
            // afterwards is not checked.
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(target, c.stored);
        }
    }
}

// Without a colon, a leading part of a name is enough and sets both halves, so "litt" gives little
// twice. With a colon, the first part may still be shortened but the second must be a whole name:
// "l:system" is accepted and "big:l" is not. An empty first part is a prefix of the first name,
// big, so ":little" gives big and little.
TEST(modifier_values, endian_forms) {
    constexpr uint32_t B = DZ_ORDER_BIG, L = DZ_ORDER_LITTLE, S = DZ_ORDER_SYSTEM;
    const struct {
        const char *value;
        bool accepted;
        uint32_t first, second;
    } cases[] = {
        {"big", true, B, B},
        {"b", true, B, B},
        {"bi", true, B, B},
        {"little", true, L, L},
        {"l", true, L, L},
        {"litt", true, L, L},
        {"system", true, S, S},
        {"s", true, S, S},
        {"sys", true, S, S},
        {"", true, B, B},  // an empty first part selects the first name
        {"big:little", true, B, L},
        {"little:big", true, L, B},
        {"l:system", true, L, S},
        {"s:big", true, S, B},
        {":little", true, B, L},
        {"system:system", true, S, S},
        {"big:l", false, 0, 0},  // the second part must be a whole name
        {"big:", false, 0, 0},
        {":", false, 0, 0},
        {"big:little:", false, 0, 0},
        {"big:Little", false, 0, 0},
        {"middle", false, 0, 0},
        {"bigger", false, 0, 0},
        {"littles", false, 0, 0},
        {"Big", false, 0, 0},
        {" big", false, 0, 0},
        {"x:big", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("endian value \"") + c.value + "\"");
        // The two halves start out different, so a row that expects the same order twice fails if
        // either half is left unwritten.
        endian_pair pair{123, 456};
        const int result = parse_endian(c.value, &pair);
        if (!c.accepted) {
            EXPECT_LT(result, 0);
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(pair.first, c.first);
        EXPECT_EQ(pair.second, c.second);
    }
}

// A leading backslash decides how the value is read. With it, the whole value must consist of
// escapes; without it, the characters are taken as they are, which is why "a\x41" yields five
// bytes. The limits differ too: 35 bytes as plain text, 31 as escapes.
TEST(modifier_values, subchar_plain_text_and_escapes) {
    // The largest accepted number of escapes, 124 characters long. The last three rows use it
    // alone and with one escape more.
    const std::string escapes31 = repeat("\\x41", 31);
    const struct {
        std::string value;
        std::optional<std::vector<unsigned char>> bytes;  // nullopt: rejected; else the bytes written
    } cases[] = {
        {"", std::nullopt},
        {"?", std::vector<unsigned char>{0x3F}},
        {"a\\x41", std::vector<unsigned char>{'a', '\\', 'x', '4', '1'}},  // plain text: no escapes inside
        {std::string(35, 'z'), std::vector<unsigned char>(35, 'z')},
        {std::string(36, 'z'), std::nullopt},
        {"\\x41\\x42", std::vector<unsigned char>{0x41, 0x42}},
        {"\\d65", std::vector<unsigned char>{0x41}},
        {"\\d0065", std::vector<unsigned char>{0x41}},
        {"\\xff\\XFF", std::nullopt},  // the letter is lower case only
        {"\\xfF\\d255\\x0", std::vector<unsigned char>{0xFF, 0xFF, 0x00}},
        {"\\x41\\x00\\x42", std::vector<unsigned char>{0x41, 0x00, 0x42}},  // the zero ends the text
        {"\\x00", std::vector<unsigned char>{0x00}},
        {"\\x41B", std::nullopt},  // one number, 0x41B
        {"\\x", std::nullopt},
        {"\\d", std::nullopt},
        {"\\q41", std::nullopt},
        {"\\x100", std::nullopt},
        {"\\d256", std::nullopt},
        {"\\xg", std::nullopt},     // nothing read
        {"\\x  ", std::nullopt},    // blanks, then no digit
        {"\\x41 ", std::nullopt},   // a character outside every escape
        {"\\x41\\", std::nullopt},  // an escape with fewer than three characters
        {"\\x41\\d", std::nullopt},
        {"\\x41x", std::nullopt},
        // The number is read as strtoul reads it: blanks, a sign and in base 16 a 0x prefix.
        {"\\x 41", std::vector<unsigned char>{0x41}},
        {"\\d\t65", std::vector<unsigned char>{0x41}},
        {"\\x+41", std::vector<unsigned char>{0x41}},
        {"\\x0x41", std::vector<unsigned char>{0x41}},
        {"\\x0X41\\d+66", std::vector<unsigned char>{0x41, 0x42}},
        {"\\x-0", std::vector<unsigned char>{0x00}},
        {"\\x-1", std::nullopt},  // reads as ULONG_MAX
        {"\\d-1", std::nullopt},
        {"\\d99999999999999999999999999", std::nullopt},  // out of range
        {"\\x0x", std::nullopt},                          // reads 0, leaving "x"
        {"\\d0x41", std::nullopt},                        // base 10 takes no prefix
        {escapes31, std::vector<unsigned char>(31, 0x41)},
        {escapes31 + "\\x41", std::nullopt},
        {escapes31 + "\\x00", std::nullopt},  // a 32nd byte is refused even when it is zero
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("subchar value \"" + c.value + "\"");
        subchar_value target{};
        const int result = parse_subchar(c.value.c_str(), &target);
        if (!c.bytes) {
            EXPECT_LT(result, 0);
            continue;
        }
        // Stops the test on failure, as the checks below read the target and mean nothing after a
        // rejection.
        ASSERT_EQ(result, 0);
        // Takes as many bytes as the row expects instead of stopping at a zero, so for
        // \x41\x00\x42 the byte behind the zero is compared as well.
        const std::vector<unsigned char> written(target.bytes, target.bytes + c.bytes->size());
        EXPECT_EQ(hex(written), hex(*c.bytes));
        EXPECT_EQ(target.bytes[c.bytes->size()], 0) << "bytes not ended by a zero byte";
        // The count includes zero bytes: \x41\x00\x42 must give 3, although the text ends after
        // one byte.
        EXPECT_EQ(target.count, int32_t(c.bytes->size()));
    }
}

// Long and binary texts never read outside the text; under the sanitizers this is the check.
TEST(modifier_grammar, arbitrary_texts_are_safe) {
    std::string binary;
    // Starts at 1 because parse passes a zero-terminated string, and a zero byte would cut the
    // text short there.
    for (int b = 1; b < 256; ++b) binary.push_back(char(b));
    // Each text is rejected for a reason of its own. The repeated "map=irv," gives map twice, for
    // example, and in "@subchar=" + binary the value runs from byte 1 up to the comma, 0x2C, which
    // makes 43 plain characters where 35 are allowed.
    const std::string long_texts[] = {
        std::string(1 << 20, 'a'),
        "@subchar=" + std::string(1 << 20, 'a'),
        "@" + repeat("map=irv,", 1 << 16),
        "@subchar=" + repeat("\\x41", 1 << 16),
        "@subchar=" + binary,
        binary,
    };
    for (const std::string &text : long_texts) {
        // Names the size and not the text, which can be a megabyte long.
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
        EXPECT_EQ(parse(text).result, -1);
    }

    // Random texts built from the grammar's pieces, seeded so that a failure repeats.
    const char *pieces[] = {"@",       ",",      "=",    ":",     "\\",  "\\x",  "\\d", "map", "sub",
                            "subchar", "endian", "path", "tilde", "all", "irv",  "yes", "no",  "big",
                            "l",       "0x",     "41",   "-",     " ",   "\xff", "z"};
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Between 0 and 15 pieces, so the empty text occurs too. Taking the generator's numbers
        // modulo a count, without a library distribution, gives the same texts for the seed with
        // any standard library.
        const size_t count = random() % 16;
        for (size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        const parsed p = parse(text);
        ASSERT_GE(p.result, -1) << "text \"" << text << "\"";
        // A keyword given twice is rejected, so an accepted text can never count more items than
        // there are options.
        ASSERT_LE(p.result, int(OPTION_COUNT)) << "text \"" << text << "\"";
        // The records of a rejected text are not examined, since parsing may have stopped halfway.
        if (p.result < 0) continue;
        int given = 0;
        for (size_t i = 0; i < OPTION_COUNT; ++i) {
            const option_record &r = p.records[i];
            if (r.value == nullptr) continue;
            ++given;
            ASSERT_GE(r.value, text.c_str()) << "text \"" << text << "\"";
            // The end of a value may coincide with the end of the text, as it does for the last
            // item, hence less or equal.
            ASSERT_LE(r.value + r.value_len, text.c_str() + text.size()) << "text \"" << text << "\"";
        }
        // The result and the records must agree: as many records carry a value as the parser says
        // it took items.
        ASSERT_EQ(given, p.result) << "text \"" << text << "\"";
    }
}

}  // namespace
}  // namespace dadeze
