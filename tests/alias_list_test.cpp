// The alias list: the token rules of dadeze.lst, the sorted fixed-width block, lookup, and the
// reading of the list file of a search directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/table_files.h"
#include "tables/alias_list.h"
#include "tables/table_store.h"

namespace dadeze {
namespace {

using testing::temp_table_dir;

// Owns a list and frees it through free_alias_list.
struct owned_list {
    alias_list *list = nullptr;
    ~owned_list() {
        // A build that failed leaves the pointer null, and free_alias_list sets it to null as
        // well, so neither a failed build nor an explicit free in a test makes this release a list
        // twice or release nothing.
        if (list != nullptr) free_alias_list(&list);
    }
};

// Builds from a copy of the text in an allocation of exactly its size, so that a read past the
// data is caught by the address sanitizer.
int build_exact(const std::string &text, owned_list *out) {
    // An empty text still gets one byte, so the pointer passed on names real storage while the
    // length passed with it is 0.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[text.size() + (text.empty() ? 1 : 0)]);
    std::memcpy(copy.get(), text.data(), text.size());
    // The copy is freed when this function returns, so a list that pointed into its input instead
    // of holding its own bytes would read freed memory in the later lookups.
    return build_alias_list(copy.get(), text.size(), &out->list);
}

// Entry i starts i * entry_size bytes after entries_offset, counted from the start of the header.
// With a 24-byte header and entries of 29 bytes, entry 2 starts at byte 24 + 58 = 82. The index is
// not checked, so it must be below alias_count.
const unsigned char *entry_at(const alias_list *list, size_t index) {
    return reinterpret_cast<const unsigned char *>(list) + list->entries_offset + index * list->entry_size;
}

// "key=value" lines of the entries in block order, for failure messages.
std::string dump(const alias_list *list) {
    std::string out;
    for (size_t i = 0; i < list->alias_count; ++i) {
        const char *key = reinterpret_cast<const char *>(entry_at(list, i));
        // The key fills key_width bytes plus a zero byte, and the value follows: with a key width
        // of 17 it starts at byte 18 of the entry. Both are read as C strings, so the padding of
        // shorter ones does not show.
        out += std::string(key) + "=" + (key + list->key_width + 1) + "\n";
    }
    return out;
}

struct lookup_expectation {
    std::string name;
    std::optional<std::string> value;  // nullopt: not a key
};

// The count covers all entries of the built list. The lookups may name just the keys of interest,
// so a surplus entry shows through the count and the dump.
struct text_case {
    const char *what;
    std::string text;
    uint32_t count;
    std::vector<lookup_expectation> lookups;
};

TEST(alias_list_text, token_rules) {
    // The byte that ends a key is consumed with it, and a line feed met after that drops the key.
    // In "lone\r\nk1 v1" the CR ends "lone" and the line feed then drops it. In "lone\na b\nc d\n"
    // the line feed itself ends "lone", so the value is "a"; "b" takes "c" the same way, and "d"
    // finds no value, which leaves 2 entries.
    const text_case cases[] = {
        {"pairs on CR LF lines with comments and blank lines",
         "# code-set aliases\r\n\r\nIBM-850 cp850\r\nlatin1\tISO8859-1\r\n   # indented comment\r\n\r\n"
         "ibm-037   CP037 # trailing comment\r\n",
         3,
         {{"IBM-850", "cp850"}, {"latin1", "ISO8859-1"}, {"ibm-037", "CP037"}, {"#", std::nullopt}}},
        {"a lone key ended by CR LF is dropped", "lone\r\nk1 v1\r\n", 1, {{"lone", std::nullopt}, {"k1", "v1"}}},
        {"a lone key followed by a blank before the line feed is dropped",
         "lone \nk1 v1\n",
         1,
         {{"lone", std::nullopt}, {"k1", "v1"}}},
        {"a lone key ended by a bare line feed takes the next line's first token",
         "lone\na b\nc d\n",
         2,
         {{"lone", "a"}, {"b", "c"}, {"a", std::nullopt}, {"d", std::nullopt}}},
        {"a comment between key and value drops the key",
         "k1 # value follows\nv1 x\n",
         1,
         {{"k1", std::nullopt}, {"v1", "x"}}},
        {"a comment line between a directly ended key and a value drops the key",
         "k1\n# note\nv1 x\n",
         1,
         {{"k1", std::nullopt}, {"v1", "x"}}},
        {"; where a token would start ends the data",
         "a 1\n; b 2\nc 3\n",
         1,
         {{"a", "1"}, {"b", std::nullopt}, {"c", std::nullopt}, {";", std::nullopt}}},
        {"; where a value would start drops the key and ends the data",
         "a 1\nb\t;2 c 3\n",
         1,
         {{"a", "1"}, {"b", std::nullopt}, {"c", std::nullopt}}},
        {"; right after a key's ending byte ends the data", "a 1 b ;c d", 1, {{"a", "1"}, {"b", std::nullopt}}},
        {"; and # inside tokens belong to them",
         "a;b c;d\nx#y z#\n",
         2,
         {{"a;b", "c;d"}, {"x#y", "z#"}, {"a", std::nullopt}, {"x", std::nullopt}}},
        {"bytes above 126 and DEL split tokens",
         "na\xC3\xAFve\nd\x7F"
         "e\n",
         2,
         {{"na", "ve"}, {"d", "e"}, {"na\xC3\xAFve", std::nullopt}, {"ve", std::nullopt}}},
        {"control bytes separate like blanks", "\x01k\x1Fv\x02", 1, {{"k", "v"}}},
        {"a last value without a line end", "k1 v1\nk2 v2", 2, {{"k1", "v1"}, {"k2", "v2"}}},
        {"a last key without a value is dropped", "k1 v1\nk2", 1, {{"k1", "v1"}, {"k2", std::nullopt}}},
        {"a last key followed only by separators", "k1 v1\nk2 \t ", 1, {{"k2", std::nullopt}}},
        {"a last key followed by a comment to the end", "k1 v1\nk2 # c", 1, {{"k2", std::nullopt}}},
        {"an empty file", "", 0, {{"k", std::nullopt}, {"", std::nullopt}}},
        {"only comments", "# one\n#two\n   # three", 0, {{"#", std::nullopt}, {"one", std::nullopt}}},
        {"only separators", " \r\n\t\n", 0, {{"k", std::nullopt}}},
        {"only the end marker", ";k v\n", 0, {{"k", std::nullopt}}},
        {"a name longer than every key, and names that are prefixes or extensions of keys",
         "abc v\n",
         1,
         {{"abc", "v"}, {"ab", std::nullopt}, {"abcd", std::nullopt}, {std::string(1000, 'a'), std::nullopt}}},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each case frees its list before the next one builds, also
        // when an assertion leaves the test early.
        owned_list owned;
        // Texts without a single pair must succeed too: they give a real list with a count of 0,
        // not a null pointer.
        ASSERT_EQ(build_exact(c.text, &owned), 0);
        const alias_list *list = owned.list;
        EXPECT_EQ(list->alias_count, c.count) << "entries:\n" << dump(list);
        for (const lookup_expectation &l : c.lookups) {
            // The pointer starts as a non-null dummy, so the null expected after a miss can only
            // come from the lookup itself.
            const char *value = reinterpret_cast<const char *>(1);
            const int status = lookup_alias(l.name.c_str(), &value, list);
            if (l.value) {
                EXPECT_EQ(status, 0) << "name \"" << l.name << "\" not found; entries:\n" << dump(list);
                // After an unexpected miss there is no string behind the pointer, so comparing
                // would at best add a second, misleading failure.
                if (status == 0) {
                    EXPECT_STREQ(value, l.value->c_str()) << "name \"" << l.name << "\"";
                }
            } else {
                // Status 4 means that the list exists but lacks the name; a missing list has a
                // status of its own, 3.
                EXPECT_EQ(status, 4) << "name \"" << l.name << "\" found; entries:\n" << dump(list);
                EXPECT_EQ(value, nullptr);
            }
        }
    }
}

TEST(alias_list_text, block_is_fixed_width_and_sorted_bytewise) {
    // Upper case sorts before lower case and digits before both: plain byte order.
    const std::string text = "zeta Z\nB long-value\na A\n0 zero\n_ u\nB~ x\nAlpha-longest-key v\n";
    owned_list owned;
    ASSERT_EQ(build_exact(text, &owned), 0);
    const alias_list *list = owned.list;
    EXPECT_EQ(list->alias_count, 7u);
    // The two widths are maxima taken separately: the longest key, "Alpha-longest-key", has 17
    // characters and belongs to the value "v", while the longest value, "long-value", has 10 and
    // belongs to "B".
    EXPECT_EQ(list->key_width, 17u);
    EXPECT_EQ(list->value_width, 10u);
    // The 2 counts one zero byte after the key field and one after the value field, which makes 29
    // bytes an entry.
    EXPECT_EQ(list->entry_size, 17u + 10u + 2u);
    EXPECT_EQ(list->entries_offset, sizeof(alias_list));
    // Here that is 24 + 7 * 29 = 227 bytes, with no padding between entries or at the end.
    EXPECT_EQ(list->block_size, sizeof(alias_list) + 7u * list->entry_size);
    // "B" comes before "B~" because it ends first, and "_" (0x5F) falls between the upper-case and
    // the lower-case letters. A locale-aware or case-blind comparison would give another order.
    EXPECT_EQ(dump(list), "0=zero\nAlpha-longest-key=v\nB=long-value\nB~=x\n_=u\na=A\nzeta=Z\n");
    // Every key is asked for, the first and last entries included, so a search that stops short of
    // either end of the block fails here.
    for (const char *name : {"0", "Alpha-longest-key", "B", "B~", "_", "a", "zeta"}) {
        const char *value = nullptr;
        EXPECT_EQ(lookup_alias(name, &value, list), 0) << "name " << name;
    }
}

TEST(alias_list_text, absent_list_and_free) {
    const char *value = reinterpret_cast<const char *>(1);
    // A null list is a valid argument with its own status, and the out pointer is cleared as it is
    // for a name that is not found.
    EXPECT_EQ(lookup_alias("k", &value, nullptr), 3);
    EXPECT_EQ(value, nullptr);

    owned_list owned;
    ASSERT_EQ(build_exact("k v", &owned), 0);
    // Freeing goes through the address of the pointer so that the caller's copy becomes null;
    // without that, the destructor of owned_list would free the block again.
    free_alias_list(&owned.list);
    EXPECT_EQ(owned.list, nullptr);
}

// The sorted block may take 64 MiB, header included, and not a byte more.
TEST(alias_list_text, size_limit_of_the_sorted_block) {
    // 40 entries of 1677721 bytes and the 24-byte header are exactly 64 MiB.
    static_assert(sizeof(alias_list) + 40 * 1677721 == ALIAS_LIST_BLOCK_MAX);
    // Builds 40 entries of exactly 1677721 bytes each from a short text. Only the first key is
    // long: for a value width of 1 it has 1677718 characters, and 1677718 + 1 plus two zero bytes
    // is 1677721. The 39 short keys are padded to the same width in the block, so a text of under
    // 2 MiB grows to 64 MiB.
    auto text_for = [](size_t value_width) {
        std::string text(1677721 - 2 - value_width, 'k');
        text += " " + std::string(value_width, 'v') + "\n";
        // Counting starts at 1 because the long key above is already the first of the 40 entries.
        for (int i = 1; i < 40; ++i) text += "k" + std::to_string(i) + " v\n";
        return text;
    };
    {
        owned_list owned;
        ASSERT_EQ(build_exact(text_for(1), &owned), 0);
        EXPECT_EQ(owned.list->block_size, ALIAS_LIST_BLOCK_MAX);
        const char *value = nullptr;
        // The full block must also be searchable; "k39" comes from the last line of the text.
        EXPECT_EQ(lookup_alias("k39", &value, owned.list), 0);
    }
    {
        std::string text = text_for(1);
        // The 41st entry takes the block 1677721 bytes past the limit although the text grows by
        // only 6, so the check has to be made on the block size and not on the input size.
        text += "k40 v\n";  // one more entry
        owned_list owned;
        EXPECT_EQ(build_exact(text, &owned), 1);
        // The pointer was null before the call, so this shows that a refused build hands out no
        // partial list.
        EXPECT_EQ(owned.list, nullptr);
    }
}

TEST(alias_list_file, reads_the_list_of_a_directory) {
    temp_table_dir dir;
    dir.write_text("dadeze.lst", "# list\r\nIBM-850 cp850\r\n");
    const std::string root = dir.root();

    owned_list owned;
    ASSERT_EQ(load_alias_list(root.c_str(), root.size(), ALIAS_LIST_TAIL, &owned.list), 0);
    const char *value = nullptr;
    ASSERT_EQ(lookup_alias("IBM-850", &value, owned.list), 0);
    EXPECT_STREQ(value, "cp850");

    // Only element_length characters of the element count.
    const std::string longer = root + ";/elsewhere";
    // A second owner is needed because the first list is still held; loading into the same pointer
    // would lose it.
    owned_list prefix;
    ASSERT_EQ(load_alias_list(longer.c_str(), root.size(), ALIAS_LIST_TAIL, &prefix.list), 0);
    EXPECT_EQ(prefix.list->alias_count, 1u);
}

TEST(alias_list_file, failures_yield_nothing) {
    temp_table_dir empty_dir;
    temp_table_dir empty_file;
    // An empty list file is not a failure: it loads as a list without entries, unlike the missing
    // file and the directory, which both return 1.
    empty_file.write_text("dadeze.lst", "");
    temp_table_dir directory_list;
    // POSIX systems let a directory be opened for reading, so a successful open alone does not
    // prove that there is a list to read.
    std::filesystem::create_directory(directory_list.table_path("dadeze.lst"));

    // This value is only compared, never followed or freed. The two failure blocks therefore use
    // plain pointers: the destructor of owned_list would pass the dummy to free_alias_list.
    alias_list *const untouched = reinterpret_cast<alias_list *>(8);
    {
        alias_list *list = untouched;
        EXPECT_EQ(load_alias_list(empty_dir.root().c_str(), empty_dir.root().size(), ALIAS_LIST_TAIL, &list), 1);
        EXPECT_EQ(list, untouched) << "a missing list changed the out pointer";
    }
    {
        alias_list *list = untouched;
        EXPECT_EQ(load_alias_list(directory_list.root().c_str(), directory_list.root().size(), ALIAS_LIST_TAIL, &list),
                  1);
        EXPECT_EQ(list, untouched) << "a directory named dadeze.lst was read";
    }
    {
        owned_list owned;
        ASSERT_EQ(load_alias_list(empty_file.root().c_str(), empty_file.root().size(), ALIAS_LIST_TAIL, &owned.list),
                  0);
        EXPECT_EQ(owned.list->alias_count, 0u);
        const char *value = nullptr;
        // An empty list answers 4, as any list without the name does, and not the 3 of a null
        // list.
        EXPECT_EQ(lookup_alias("k", &value, owned.list), 4);
    }
}

// The list path has the limit of a table path: 260 characters are read, 261 are not.
TEST(alias_list_file, list_path_limit) {
    temp_table_dir dir;
    const std::string tail = ALIAS_LIST_TAIL;
    // Pad the element with a nested directory so that element + tail is exactly the limit.
    std::string element = dir.root() + "/";
    const size_t pad = PATH_LIMIT - tail.size() - element.size();
    ASSERT_GT(pad, 0u);
    element += std::string(pad, 'p');
    ASSERT_EQ(element.size() + tail.size(), PATH_LIMIT);
    // Opening an output stream creates a file but no directories, so the whole chain has to exist
    // before the list is written.
    std::filesystem::create_directories(element + "/zoruconvTab");
    { std::ofstream(element + tail) << "k v\n"; }

    owned_list at_limit;
    EXPECT_EQ(load_alias_list(element.c_str(), element.size(), ALIAS_LIST_TAIL, &at_limit.list), 0);

    // The same file through a path one character longer ("//" names the same directory).
    const std::string over = dir.root() + "//" + std::string(pad, 'p');
    alias_list *list = nullptr;
    // The file exists and was just read through the shorter path, so nothing but the 261st
    // character can make this fail.
    EXPECT_EQ(load_alias_list(over.c_str(), over.size(), ALIAS_LIST_TAIL, &list), 1);
    EXPECT_EQ(list, nullptr);
}

// The table search asks each element's list after its own tables; an alias whose file is missing
// moves the search on.
TEST(alias_list_search, resolve_through_lists) {
    // Two rules are pinned here. Within one directory a table file of the asked name wins over an
    // alias, and both win over anything in the next directory. An absent list (nullopt) means that
    // no dadeze.lst is written at all, which differs from a list that does not know the name.
    const struct {
        const char *what;
        const char *name;
        std::vector<std::string> first_files, second_files;
        std::optional<std::string> first_list, second_list;
        std::optional<std::pair<int, std::string>> found;  // directory (0, 1) and file; nullopt: not found
    } cases[] = {
        {"an alias only in the second directory",
         "NAME",
         {},
         {"second-file"},
         std::nullopt,
         "# list\r\nNAME second-file\r\n",
         std::pair{1, "second-file"}},
        {"an alias naming a missing file moves on to the next directory's table",
         "NAME",
         {},
         {"NAME"},
         "NAME missing-file\n",
         std::nullopt,
         std::pair{1, "NAME"}},
        {"... and on to the next directory's alias",
         "NAME",
         {},
         {"second-file"},
         "NAME missing-file\n",
         "NAME second-file\n",
         std::pair{1, "second-file"}},
        {"the first directory's alias comes before the second's table",
         "NAME",
         {"first-file"},
         {"NAME"},
         "NAME first-file\n",
         std::nullopt,
         std::pair{0, "first-file"}},
        {"a directory's own table comes before its alias",
         "NAME",
         {"NAME", "other"},
         {},
         "NAME other\n",
         std::nullopt,
         std::pair{0, "NAME"}},
        {"a name holding / is found only through a list",
         "dir/NAME",
         {"x"},
         {},
         "dir/NAME x\n",
         std::nullopt,
         std::pair{0, "x"}},
        {"a lone key does not alias",
         "NAME",
         {"first-file"},
         {},
         "NAME\r\nfirst-file x\r\n",
         std::nullopt,
         std::nullopt},
        {"no list knows the name", "NAME", {"x"}, {"y"}, "OTHER x\n", "OTHER y\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_table_dir dirs[2];
        // Empty files are enough, because the search settles for a file being there and does not
        // need a valid table in it.
        for (const std::string &file : c.first_files) dirs[0].write_text(file, "");
        for (const std::string &file : c.second_files) dirs[1].write_text(file, "");
        if (c.first_list) dirs[0].write_text("dadeze.lst", *c.first_list);
        if (c.second_list) dirs[1].write_text("dadeze.lst", *c.second_list);
        const std::string locpath = dirs[0].root() + ";" + dirs[1].root();
        // The extra byte holds the terminator of a path of full length. The zero fill keeps the
        // failure message below printable when nothing was resolved.
        char path[PATH_LIMIT + 1] = {};
        // The default directory does not exist, so any hit must come from the two directories of
        // the case.
        const int status = resolve_table_path_in(c.name, path, locpath.c_str(), "/nonexistent-default/");
        if (!c.found) {
            EXPECT_EQ(status, ST_NOT_FOUND) << "resolved to " << path;
            // The checks below read c.found, which holds no value in this branch.
            continue;
        }
        EXPECT_EQ(status, ST_OK);
        EXPECT_EQ(std::string(path), dirs[c.found->first].table_path(c.found->second));
    }
}

// An element whose list path would pass the limit is not asked, though its tables are in reach.
TEST(alias_list_search, list_beyond_the_path_limit_is_not_read) {
    temp_table_dir first, second;
    std::string element = first.root() + "/";
    // The padding makes element plus tail PATH_LIMIT + 1 characters, one too many for the list.
    // The path of the table "f" under the same element is shorter and still fits.
    element += std::string(PATH_LIMIT + 1 - std::strlen(ALIAS_LIST_TAIL) - element.size(), 'p');
    std::filesystem::create_directories(element + "/zoruconvTab");
    std::ofstream(element + "/zoruconvTab/f") << "";
    // The list exists and maps NAME to a file that exists too. If it were read, NAME would resolve
    // into the first directory, so the later result in the second proves that it was not.
    std::ofstream(element + ALIAS_LIST_TAIL) << "NAME f\n";
    second.write_text("NAME", "");
    const std::string locpath = element + ";" + second.root();

    char path[PATH_LIMIT + 1] = {};
    // Finding "f" shows that the element as a whole is still searched and only its list is passed
    // over.
    ASSERT_EQ(resolve_table_path_in("f", path, locpath.c_str(), "/nonexistent-default/"), ST_OK);
    EXPECT_EQ(std::string(path), element + "/zoruconvTab/f");
    ASSERT_EQ(resolve_table_path_in("NAME", path, locpath.c_str(), "/nonexistent-default/"), ST_OK);
    EXPECT_EQ(std::string(path), second.table_path("NAME"));
}

// A list file larger than the sorted form may be is not read: the search goes on as for a list
// that cannot be read. The files are sparse, so the test writes next to nothing.
TEST(alias_list_search, list_file_beyond_the_size_cap_is_not_read) {
    const struct {
        const char *what;
        uint64_t size;
        bool read;
    } cases[] = {
        {"a list of exactly the cap is read", ALIAS_LIST_TEXT_MAX, true},
        {"a list of 65 MiB is not", uint64_t{65} << 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_table_dir first, second;
        first.write_text("first-file", "");
        second.write_text("second-file", "");
        first.write_text("dadeze.lst", "NAME first-file\n");
        // Growing the file adds zero bytes after the one complete pair. They act as separators, so
        // the list at the cap still holds just that pair.
        std::filesystem::resize_file(first.table_path("dadeze.lst"), c.size);
        // Both lists know NAME but point to different files, so the resolved path tells which of
        // the two was used.
        second.write_text("dadeze.lst", "NAME second-file\n");

        alias_list *list = nullptr;
        EXPECT_EQ(load_alias_list(first.root().c_str(), first.root().size(), ALIAS_LIST_TAIL, &list), c.read ? 0 : 1);
        if (list != nullptr) free_alias_list(&list);

        const std::string locpath = first.root() + ";" + second.root();
        char path[PATH_LIMIT + 1] = {};
        ASSERT_EQ(resolve_table_path_in("NAME", path, locpath.c_str(), "/nonexistent-default/"), ST_OK);
        EXPECT_EQ(std::string(path), c.read ? first.table_path("first-file") : second.table_path("second-file"));
    }
}

}  // namespace
}  // namespace dadeze
