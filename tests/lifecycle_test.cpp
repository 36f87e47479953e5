// Opening and closing converters through the built library, as a host does: failures with their
// error numbers in the descriptor, the handle's fields, and how the substitution bytes are settled.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "host/host_loader.h"
#include "interface/context.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using build::code_set_description;
using build::precision;
using bytes = std::vector<unsigned char>;

// Describes one small table, as pairs of a byte sequence and its UCS value. With default_subchar
// left out the table has no substitution of its own, so an open that needs one must derive it from
// what U+001A maps to.
code_set_description of_type(uint16_t type, std::vector<build::mapping> mappings, bytes default_subchar = {}) {
    code_set_description d;
    d.table_type = type;
    d.mappings = std::move(mappings);
    d.default_subchar = std::move(default_subchar);
    return d;
}

// The tests share one directory of tables and one loaded module, made once for the suite, while
// the environment is set afresh for each test. Because the module is shared, its descriptor keeps
// the error of earlier opens from one test to the next, so a test that looks at it has to set it
// first.
class Lifecycle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The pointers are filled here and not by static initialisers, so the files exist and the
        // library is loaded by the time the first test runs.
        dir_ = new temp_table_dir;
        // sb: U+001A maps to 1A, no default; sbdef: default 3F; sbnosub: U+001A unmappable, no default.
        dir_->write_table("sb", of_type(TABLE_SBCS, {{{0x41}, 0x41}, {{0x1A}, 0x1A}}));
        dir_->write_table("sbdef", of_type(TABLE_SBCS, {{{0x41}, 0x41}, {{0x3F}, 0x3F}}, {0x3F}));
        // With neither a default nor a mapping for U+001A there is nothing to substitute with.
        // This table therefore opens under sub=no and fails with EINVAL in the default mode, which
        // substitutes from UCS.
        dir_->write_table("sbnosub", of_type(TABLE_SBCS, {{{0x41}, 0x41}}));
        // Mixes a one-byte code with the pair 81 41 for U+001A, so a derived substitution of a
        // double-byte table is two bytes long.
        dir_->write_table("db", of_type(TABLE_DBCS, {{{0x41}, 0x41}, {{0x81, 0x41}, 0x1A}}));
        dir_->write_table("mb", of_type(TABLE_MBCS, {{{0x41}, 0x41}, {{0x81, 0x40}, 0x3000}}));
        // U+001A is the 32-byte character (a 30-byte prefix and a pair), and there is no default.
        dir_->write_table("mb32", of_type(TABLE_MBCS, {{{0x41}, 0x41}, {multi_byte_longest(), 0x1A}}));
        // U+001A is a double-byte code: deriving yields SO 44 45, of which 44 45 are kept.
        dir_->write_table("sosi", of_type(TABLE_SOSI, {{{0x41}, 0x41}, {{0x44, 0x45}, 0x1A}}));
        // 100 zero bytes are fewer than a table header takes, so the open has to fail on the
        // file's size before it can rely on a header field.
        dir_->write_file("short", bytes(100, 0));
        bytes truncated = build_image(of_type(TABLE_SBCS, {{{0x41}, 0x41}}));
        // Dropping the last byte leaves the header whole while the file is one byte shorter than
        // the size the header states. That reaches a different check from the one the file "short"
        // meets.
        truncated.resize(truncated.size() - 1);
        dir_->write_file("truncated", truncated);
        std::string error;
        module_ = new host::loaded_module;
        ASSERT_TRUE(host::load_module(DADEZE_MODULE_PATH, module_, &error)) << error;
    }
    // The order matters: unloading works on the record that module_ points to, so it comes before
    // the delete. The directory goes last, when no converter can open a table from it any more.
    static void TearDownTestSuite() {
        host::unload_module(module_);
        delete module_;
        delete dir_;
    }
    // LOCPATH leads the module to the fixture tables. LC_DOSPATH is unset because even an empty
    // value switches the path and tilde options on, and the caller's environment would then change
    // what the tests see.
    void SetUp() override {
        locpath_ = std::make_unique<scoped_env>("LOCPATH", dir_->root());
        dospath_ = std::make_unique<scoped_env>("LC_DOSPATH", std::nullopt);
    }

    // A null from_name opens the direction from UCS, with the table named by name. With a
    // from_name, that names the table and the direction is to UCS, while modifiers on name still
    // count: "ignored@endian=little" with "sb" opens sb. On failure the result is null and error
    // receives the number.
    static converter_handle *open(const char *name, const char *from_name, int *error) {
        return host::open_converter(*module_, name, from_name, error);
    }
    // The reference points into memory that belongs to the handle, so it must not be used after
    // the handle is closed.
    static conv_context &context_of(converter_handle *h) { return *static_cast<conv_context *>(h->context); }
    // Looks a symbol up in the loaded library itself, so that the function pointers in a handle
    // can be compared with the library's own entry points.
    static void *entry(const char *symbol) { return dlsym(module_->library, symbol); }

    static temp_table_dir *dir_;
    static host::loaded_module *module_;
    std::unique_ptr<scoped_env> locpath_;
    std::unique_ptr<scoped_env> dospath_;
};
temp_table_dir *Lifecycle::dir_ = nullptr;
host::loaded_module *Lifecycle::module_ = nullptr;

// Each failure is checked in three places: the null result, the error number handed out by the
// open, and errno.
TEST_F(Lifecycle, FailedOpensStoreTheirErrorNumber) {
    // Rows hold plain char pointers, so the string needs a name of its own that outlives the
    // table. A temporary would leave the row with a dangling pointer.
    const std::string long_name(247, 'x');
    struct row {
        const char *what;
        const char *name;
        const char *from_name;
        int error;
    };
    // The last row has to be one that fails with EINVAL, because the checks after the loop read
    // the error which that open left in the descriptor. The too-long name is the one row with
    // E2BIG, which sets it apart from a table that is simply not there.
    const row rows[] = {
        {"empty name", "", nullptr, EINVAL},
        {"absent name", nullptr, nullptr, EINVAL},
        {"empty code-set part", "@sub=no", "", EINVAL},
        {"modifier text that is only @", "sb@", nullptr, EINVAL},
        {"unknown table", "nosuch", nullptr, EINVAL},
        {"table name too long for a path", long_name.c_str(), nullptr, E2BIG},
        {"file shorter than a header", "short", nullptr, EINVAL},
        {"file shorter than its image_size", "truncated", nullptr, EINVAL},
        {"two given bytes for a single-byte table", "sb@subchar=ab", nullptr, EINVAL},
        {"three given bytes for a double-byte table", "db@subchar=abc", nullptr, EINVAL},
        {"32 given bytes for a multi-byte table", "mb@subchar=abcdefghijklmnopqrstuvwxyz012345", nullptr, EINVAL},
        {"U+001A not convertible, substituting from UCS", "sbnosub", nullptr, EINVAL},
        {"U+001A not convertible, substituting both ways", "sbnosub@sub=yes", nullptr, EINVAL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // All three places are cleared before each open. Most rows expect the same number, so a
        // value left by the previous row would otherwise hide an open that stored nothing.
        module_->descriptor->error = 0;
        errno = 0;
        int error = 0;
        EXPECT_EQ(open(r.name, r.from_name, &error), nullptr);
        EXPECT_EQ(error, r.error) << "descriptor's error";
        EXPECT_EQ(errno, r.error) << "errno";
    }
    // instantiate hands out the same record, whose error keeps what the last open stored.
    EXPECT_EQ(module_->descriptor->error, EINVAL);
    // The entry point is called again directly, without the loader, to show that a second call
    // returns the same address and does not reset the stored error.
    auto instantiate_entry = reinterpret_cast<module_descriptor *(*)()>(entry("instantiate"));
    EXPECT_EQ(instantiate_entry(), module_->descriptor);
    EXPECT_EQ(module_->descriptor->error, EINVAL);
}

TEST_F(Lifecycle, HandleFields) {
    // 4242 is no error number that the opens here produce, so finding it in the new handle shows
    // that it was copied from the descriptor and not set to zero or to a fresh result.
    module_->descriptor->error = 4242;
    int error = 0;
    // Two orders joined by a colon are read as from-UCS first and to-UCS second, giving big and
    // little below. A single order, as in the next open, sets both fields.
    converter_handle *from = open("sb@endian=big:little", nullptr, &error);
    ASSERT_NE(from, nullptr) << "error " << error;
    // No table called "ignored" exists in the directory, so the open succeeds just because the
    // table comes from the second name.
    converter_handle *to = open("ignored@endian=little", "sb", &error);
    ASSERT_NE(to, nullptr) << "error " << error;
    const module_descriptor *d = module_->descriptor;
    // These fields do not depend on the direction: each handle carries both uconv functions. The
    // direction shows in desc.exec, which is checked separately after the loop.
    for (converter_handle *h : {from, to}) {
        EXPECT_EQ(h->desc.type_id, DZ_TYPE_ID);
        EXPECT_EQ(h->desc.magic, DZ_MAGIC);
        EXPECT_EQ(h->desc.version, DZ_VERSION);
        EXPECT_EQ(h->desc.size, sizeof(module_descriptor));
        EXPECT_EQ(h->desc.init, d->init);
        EXPECT_EQ(h->desc.close, d->close);
        EXPECT_EQ(reinterpret_cast<void *>(h->uconv_from_ucs), entry("_uconv_from_ucs"));
        EXPECT_EQ(reinterpret_cast<void *>(h->uconv_to_ucs), entry("_uconv_to_ucs"));
        EXPECT_EQ(context_of(h).table_type, TABLE_SBCS);
    }
    EXPECT_EQ(from->desc.error, 4242) << "a handle starts with the descriptor's error";
    EXPECT_EQ(reinterpret_cast<void *>(from->desc.exec), entry("_iconv_from_ucs"));
    EXPECT_EQ(reinterpret_cast<void *>(to->desc.exec), entry("_iconv_to_ucs"));
    EXPECT_EQ(from->from_ucs_order, DZ_ORDER_BIG);
    EXPECT_EQ(from->to_ucs_order, DZ_ORDER_LITTLE);
    EXPECT_EQ(to->from_ucs_order, DZ_ORDER_LITTLE);
    EXPECT_EQ(to->to_ucs_order, DZ_ORDER_LITTLE);
    EXPECT_EQ(host::close_converter(*module_, from), 0);
    EXPECT_EQ(host::close_converter(*module_, to), 0);
}

// Reads the options back from the context, which shows both that the modifiers are parsed and
// which setting wins when the environment and a modifier disagree.
TEST_F(Lifecycle, OptionValuesReachTheContext) {
    struct row {
        const char *what;
        const char *dospath;  // LC_DOSPATH value, or null for unset
        const char *name;
        uint32_t map_irv, subst_mode, path, tilde, all;
    };
    // In the last row LC_DOSPATH switches path and tilde on, then path=no takes back path alone,
    // so the expected values are path 0 and tilde 1. Without a sub modifier the mode is
    // SUB_FROM_UCS, and sub=yes makes it SUB_BOTH.
    const row rows[] = {
        {"defaults", nullptr, "sb", 0, SUB_FROM_UCS, 0, 0, 0},
        {"every option", nullptr, "sb@map=irv,sub=yes,path=yes,tilde=yes,all=yes", 1, SUB_BOTH, 1, 1, 1},
        {"LC_DOSPATH empty turns path and tilde on", "", "sb", 0, SUB_FROM_UCS, 1, 1, 0},
        {"the modifiers override LC_DOSPATH", "x", "sb@path=no", 0, SUB_FROM_UCS, 0, 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Overrides the fixture's setting for this round. The optional keeps unset and empty
        // apart, which have different results here, and the null check is needed because a
        // std::string cannot be built from a null pointer.
        scoped_env dospath("LC_DOSPATH", r.dospath ? std::optional<std::string>(r.dospath) : std::nullopt);
        int error = 0;
        converter_handle *h = open(r.name, nullptr, &error);
        ASSERT_NE(h, nullptr) << "error " << error;
        const conv_context &c = context_of(h);
        EXPECT_EQ(c.map_irv, r.map_irv);
        EXPECT_EQ(c.subst_mode, r.subst_mode);
        EXPECT_EQ(c.path_flag, r.path);
        EXPECT_EQ(c.tilde_flag, r.tilde);
        EXPECT_EQ(c.all_flag, r.all);
        // U+001A is the replacement towards UCS in each row, whatever the options, and a new
        // converter starts unshifted.
        EXPECT_EQ(c.ucs_subst, 0x001A);
        EXPECT_EQ(c.shift_state, 0u);
        EXPECT_EQ(host::close_converter(*module_, h), 0);
    }
}

// Shows the order of choice: bytes given by the user, then the table's default, then the code of
// U+001A. When substitution from UCS is off the converter has no bytes, and neither a wrong length
// nor an unmappable U+001A makes the open fail, though both do in the default mode.
TEST_F(Lifecycle, SubstitutionBytesAreSettled) {
    const std::string thirty_one(31, 'z');
    // Kept in a variable because the row stores the result of c_str(), which is valid only as long
    // as this string lives.
    const std::string mb31 = "mb@subchar=" + thirty_one;
    struct row {
        const char *what;
        const char *name;
        bytes subchar;  // empty: the converter has none
    };
    // The doubled backslashes matter: "\\x00" reaches the module as the four characters \x00,
    // which its option parser turns into one byte. A real zero byte would end the C string there.
    // The resulting byte 0 counts as not given, so the row expects the derived 1A.
    const row rows[] = {
        {"derived from U+001A", "sb", {0x1A}},
        {"the table's default", "sbdef", {0x3F}},
        {"given bytes win over the default", "sbdef@subchar=#", {0x23}},
        {"a given first byte 0 counts as not given", "sb@subchar=\\x00", {0x1A}},
        {"two given bytes under sub=no: none", "sb@sub=no,subchar=ab", {}},
        {"two given bytes under sub=to-ucs: none", "sb@sub=to-ucs,subchar=ab", {}},
        {"U+001A not convertible under sub=no: none", "sbnosub@sub=no", {}},
        {"derived two-byte code of a double-byte table", "db", {0x81, 0x41}},
        {"two given bytes for a double-byte table", "db@subchar=\\x81\\x41", {0x81, 0x41}},
        {"derived from a stateful table without its shift bytes", "sosi", {0x44, 0x45}},
        {"31 given bytes for a multi-byte table", mb31.c_str(), bytes(31, 'z')},
        {"a derived 32-byte character of a multi-byte table", "mb32", multi_byte_longest()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        int error = 0;
        converter_handle *h = open(r.name, nullptr, &error);
        ASSERT_NE(h, nullptr) << "error " << error;
        const conv_context &c = context_of(h);
        // A fatal check, since the next line copies subchar_len bytes out of the array and a
        // larger length would read past its end.
        ASSERT_LE(c.subchar_len, SUBCHAR_ROOM);
        EXPECT_EQ(hex(bytes(c.subchar, c.subchar + c.subchar_len)), hex(r.subchar));
        EXPECT_EQ(c.shift_state, 0u) << "a converter starts in single-byte mode";
        EXPECT_EQ(host::close_converter(*module_, h), 0);
    }
}

// The stateful converter starts in single-byte mode after deriving: A is written without shifts and
// an unmappable character becomes SO 44 45.
TEST_F(Lifecycle, DerivedStatefulSubstitutionConverts) {
    int error = 0;
    converter_handle *h = open("sosi", nullptr, &error);
    ASSERT_NE(h, nullptr) << "error " << error;
    // The sosi fixture maps U+0041 to a single byte and has no entry for U+3001, so the second
    // unit forces a substitution and with it a shift into double-byte mode.
    const uint16_t units[] = {0x41, 0x3001};
    const uint16_t *in = units;
    // Input is counted in 16-bit units here, not in bytes, while outleft counts bytes.
    size_t inleft = 2;
    unsigned char out[8] = {};
    unsigned char *o = out;
    size_t outleft = sizeof out;
    int subst = 0;
    EXPECT_EQ(h->uconv_from_ucs(h, &in, &inleft, &o, &outleft, &subst), 0);
    // No SI follows the pair: this call converts text without closing the shift state, so the
    // output ends in double-byte mode.
    EXPECT_EQ(hex(bytes(out, o)), "41 0E 44 45");
    EXPECT_EQ(subst, 1);
    EXPECT_EQ(host::close_converter(*module_, h), 0);
}

// The multi-byte engine writes a substitution whole, or with too little room nothing of it
// (E2BIG, the substitution already counted): 31 given bytes, and a derived 32-byte character.
TEST_F(Lifecycle, LongSubstitutionsAreWrittenWholeOrNotAtAll) {
    const std::string given31 = "mb@subchar=" + std::string(31, 'z');
    const bytes z31(31, 'z');
    struct row {
        const char *what;
        const char *name;
        size_t room;
        int result;
        bytes output;
    };
    // Rooms come in pairs around the exact length, 31 against 30 and 32 against 31, so a
    // comparison that is off by one in either direction fails a row.
    const row rows[] = {
        {"31 given bytes, ample room", given31.c_str(), 40, 0, z31},
        {"31 given bytes, room for 31", given31.c_str(), 31, 0, z31},
        {"31 given bytes, room for 30", given31.c_str(), 30, E2BIG, {}},
        {"derived 32 bytes, ample room", "mb32", 40, 0, multi_byte_longest()},
        {"derived 32 bytes, room for 32", "mb32", 32, 0, multi_byte_longest()},
        {"derived 32 bytes, room for 31", "mb32", 31, E2BIG, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int error = 0;
        converter_handle *h = open(r.name, nullptr, &error);
        ASSERT_NE(h, nullptr) << "error " << error;
        const uint16_t unit = 0x3001;  // unmappable
        const uint16_t *in = &unit;
        size_t inleft = 1;
        unsigned char out[48];
        // The marker fills all 48 bytes although the engine is told of r.room at most. A write
        // past the reported room still lands inside the array, where the check at the end of the
        // loop finds it.
        std::memset(out, 0xA5, sizeof out);
        unsigned char *o = out;
        size_t outleft = r.room;
        int subst = 0;
        EXPECT_EQ(h->uconv_from_ucs(h, &in, &inleft, &o, &outleft, &subst), r.result);
        EXPECT_EQ(hex(bytes(out, o)), hex(r.output));
        // With E2BIG the character stays unread, so a caller can offer it again with more room.
        EXPECT_EQ(inleft, r.result == 0 ? 0u : 1u);
        EXPECT_EQ(subst, 1);
        // Runs from the reported end to the end of the array, so it also catches a partly written
        // substitution that was not reported.
        EXPECT_TRUE(std::all_of(o, out + sizeof out, [](unsigned char b) { return b == 0xA5; }))
            << "written beyond the reported output";
        EXPECT_EQ(host::close_converter(*module_, h), 0);
    }
}

// A context whose table reference cannot be given back is freed all the same (LeakSanitizer
// would report it otherwise), and the close fails with EBADF.
TEST_F(Lifecycle, CloseFailsWithEbadfAndStillFrees) {
    static const unsigned char image[1] = {};
    static table_node stranger{nullptr, "not in the cache", image, 1};
    // The cast gives both elements the type table_node *. With a bare nullptr the type of the
    // braced list could not be deduced.
    for (table_node *replacement : {static_cast<table_node *>(nullptr), &stranger}) {
        SCOPED_TRACE(replacement == nullptr ? "no table" : "a table not in the cache");
        int error = 0;
        converter_handle *h = open("sb", nullptr, &error);
        ASSERT_NE(h, nullptr) << "error " << error;
        // Replaces the node that the open stored, so the close is asked to give back first nothing
        // at all and then a node that the module's cache does not hold.
        context_of(h).table = replacement;
        errno = 0;
        EXPECT_EQ(host::close_converter(*module_, h), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // A null handle fails with the same result and error number. errno is cleared again because
    // the loop has just left EBADF in it.
    errno = 0;
    EXPECT_EQ(host::close_converter(*module_, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
