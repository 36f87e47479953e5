// The table store: the search list that LOCPATH gives, the resolve along it, and the table cache
// with its counted references.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/table_files.h"
#include "tables/alias_list.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

using dadeze::testing::scoped_env;
using dadeze::testing::temp_table_dir;
using bytes = std::vector<unsigned char>;

// Runs the test body with another working directory (for the "." element).
class scoped_cwd {
  public:
    // The old directory is read in the initializer, before the change, so that the destructor can
    // go back to it. Declare this object after the temp_table_dir it enters: it is then destroyed
    // first, and the process has left the directory by the time that is removed.
    explicit scoped_cwd(const std::string &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~scoped_cwd() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

// Maps only bytes 0x00 to 0x7F, each byte b to b ^ fill. With fill 0 this is the identity; with
// fill 0x20 byte 0x41 maps to U+0061, which gives a second valid image that a test can tell from
// the first by its bytes.
bytes single_byte_image(unsigned char fill = 0) {
    dadeze::build::code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b ^ fill)});
    return dadeze::testing::build_image(d);
}

// Runs the cursor to its end and copies every element at once. The length is passed on to the
// string because an element comes as pointer and length, not as a terminated string.
std::vector<std::string> search_list(const char *locpath, const char *default_dir) {
    dadeze::search_cursor cursor = dadeze::start_search(locpath, default_dir);
    std::vector<std::string> out;
    const char *element;
    size_t length;
    while (dadeze::next_search_element(&cursor, &element, &length)) out.emplace_back(element, length);
    return out;
}

// The brackets keep element borders visible in a failure message: "a" and "." print as [a][.].
std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &e : v) s += "[" + e + "]";
    return s;
}

// Whole lists are compared, so order and repeats count as well as content. Traced for ";;": two
// separators make three empty pieces, the last is dropped, the other two become ".", and the
// default directory follows them.
TEST(SearchList, LocpathPiecesThenTheDefaultDirectory) {
    const char *d = "/opt/default/";
    struct row {
        const char *locpath;  // nullptr: unset
        std::vector<std::string> want;
    } rows[] = {
        {nullptr, {d}},                         // unset: the default alone
        {"", {d}},                              // empty: the same
        {"/opt/default/", {d}},                 // equal to the default: searched once
        {"/opt/default", {"/opt/default", d}},  // not byte for byte equal
        {"a", {"a", d}},
        {"a;;b", {"a", ".", "b", d}},  // an inner empty piece is "."
        {";a", {".", "a", d}},         // so is a leading one
        {"a;", {"a", d}},              // one trailing ";" adds nothing
        {"a;;", {"a", ".", d}},        // only the final empty piece is dropped
        {";", {".", d}},
        {";;", {".", ".", d}},
        {"a;/opt/default/", {"a", d, d}},  // the default as one piece among others stays
    };
    for (const auto &r : rows) {
        std::vector<std::string> got = search_list(r.locpath, d);
        EXPECT_EQ(got, r.want) << "LOCPATH " << (r.locpath ? std::string("\"") + r.locpath + "\"" : "unset") << ": got "
                               << join(got) << ", want " << join(r.want);
    }
}

// What one resolve call left behind. The path is filled in only after ST_OK, so a test never reads
// the output buffer as a string after a failed search; there it compares with an empty path.
struct resolved {
    int status;
    int error;
    std::string path;
};

// Calls the search with both directories given, so the result does not depend on the environment.
// The buffer takes the longest path plus its terminator, and the 'x' fill means that the
// terminator has to come from the call. The errno value 4321 is a marker: finding it afterwards
// shows that the call left errno untouched.
resolved resolve_in(const std::string &name, const char *locpath, const char *default_dir) {
    char out[dadeze::PATH_LIMIT + 1];
    std::memset(out, 'x', sizeof out);
    errno = 4321;
    int status = dadeze::resolve_table_path_in(name.c_str(), out, locpath, default_dir);
    resolved r{status, errno, ""};
    if (status == dadeze::ST_OK) r.path = out;
    return r;
}

// The same call through LOCPATH and the build's default directory. Set LOCPATH with a scoped_env
// before it, or the result depends on the environment the tests were started in.
resolved resolve_env(const std::string &name) {
    char out[dadeze::PATH_LIMIT + 1];
    errno = 4321;
    int status = dadeze::resolve_table_path(name.c_str(), out);
    resolved r{status, errno, ""};
    if (status == dadeze::ST_OK) r.path = out;
    return r;
}

// Each name covers one place of the search: t1 is only in the second directory, t2 in both, so the
// order decides, t3 only in the default directory, and t4 nowhere. The default is given with a
// trailing slash and the joined part starts with one, hence the double slash expected for t3.
TEST(Resolve, FirstElementHoldingTheTableWins) {
    temp_table_dir a, b, def;
    b.write_file("t1", {1});
    a.write_file("t2", {1});
    b.write_file("t2", {1});
    def.write_file("t3", {1});
    std::string locpath = a.root() + ";" + b.root();
    std::string default_dir = def.root() + "/";
    struct row {
        const char *name;
        int status;
        int error;  // 4321: untouched
        std::string path;
    } rows[] = {
        {"t1", dadeze::ST_OK, 4321, b.table_path("t1")},
        {"t2", dadeze::ST_OK, 4321, a.table_path("t2")},
        {"t3", dadeze::ST_OK, 4321, def.root() + "//zoruconvTab/t3"},  // plain concatenation
        {"t4", dadeze::ST_NOT_FOUND, EINVAL, ""},
    };
    for (const auto &r : rows) {
        resolved got = resolve_in(r.name, locpath.c_str(), default_dir.c_str());
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_EQ(got.error, r.error) << r.name << ": a successful search leaves errno alone";
        EXPECT_EQ(got.path, r.path) << r.name;
    }
}

TEST(Resolve, UnsetOrEmptyLocpathSearchesTheDefaultDirectoryAlone) {
    temp_table_dir def, other;
    def.write_file("t", {1});
    std::string default_dir = def.root() + "/";
    // The third value equals the default byte for byte, which the search list treats like no
    // LOCPATH at all. All three must therefore give the same single path.
    for (const char *locpath : {static_cast<const char *>(nullptr), "", default_dir.c_str()}) {
        resolved got = resolve_in("t", locpath, default_dir.c_str());
        EXPECT_EQ(got.status, dadeze::ST_OK) << (locpath ? locpath : "(unset)");
        EXPECT_EQ(got.path, default_dir + "/zoruconvTab/t");
    }
    // Through the environment, with the build's default directory (never written by tests).
    std::string unique = "dadeze-no-such-table-" + std::to_string(getpid());
    // The default directory used here is whatever the machine has, so the expected ST_NOT_FOUND
    // rests on a name that no table there is likely to have; the process id in it serves that.
    for (std::optional<std::string> locpath : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        scoped_env env("LOCPATH", locpath);
        resolved got = resolve_env(unique);
        EXPECT_EQ(got.status, dadeze::ST_NOT_FOUND);
        EXPECT_EQ(got.error, EINVAL);
    }
    // Now LOCPATH is taken from the environment for real: the unique name exists only in the first
    // directory, while the second holds nothing but "t". The settings from the loop above ended
    // with each round.
    scoped_env env("LOCPATH", other.root() + ";" + def.root());
    other.write_file(unique, {1});
    resolved got = resolve_env(unique);
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path, other.table_path(unique));
}

TEST(Resolve, EmptyElementIsTheWorkingDirectory) {
    temp_table_dir here, b;
    here.write_file("t", {1});
    b.write_file("t", {1});
    scoped_cwd cwd(here.root());
    // The first element names a directory that does not exist, the empty piece in the middle
    // stands for ".", and the last element also holds "t". The expected path shows that the search
    // goes on past a missing directory and stops at the working directory before it reaches b. The
    // path stays relative.
    std::string locpath = b.root() + "-missing;;" + b.root();
    resolved got = resolve_in("t", locpath.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path, "./zoruconvTab/t");
}

TEST(Resolve, NameLengthLimits) {
    temp_table_dir here;
    // A path is element, then "/zoruconvTab/" with its 13 characters, then name. The two lengths
    // lie on either side of the longest name for which a one-character element still fits.
    std::string name246(246, 'n'), name247(247, 'n');
    here.write_file(name246, {1});
    scoped_cwd cwd(here.root());
    // 246 + 13 + 1 = 260: only a one-character element can form the path.
    resolved got = resolve_in(name246, ";", "/usr/nls/loc/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path, "./zoruconvTab/" + name246);
    EXPECT_EQ(got.path.size(), dadeze::PATH_LIMIT);
    // "./" names the same directory but has two characters: 2 + 13 + 246 = 261. The default
    // directory is longer still, so no candidate path can be formed, and the status differs from
    // that of a table that was looked for and not found.
    got = resolve_in(name246, "./", "/usr/nls/loc/");
    EXPECT_EQ(got.status, dadeze::ST_OTHER) << "every element too long";
    EXPECT_EQ(got.error, EINVAL);
    // 247: refused before any element is looked at, even the one that would fit.
    here.write_file(name247, {1});
    // With "." this name makes 1 + 13 + 247 = 261 characters, so a walk along the elements would
    // end in ST_OTHER as above. ST_RESOURCE with E2BIG shows that the length of the name itself
    // was refused first.
    got = resolve_in(name247, ";", "/usr/nls/loc/");
    EXPECT_EQ(got.status, dadeze::ST_RESOURCE);
    EXPECT_EQ(got.error, E2BIG);
}

TEST(Resolve, OverLongElementIsSkippedAndRemembered) {
    temp_table_dir a, b;
    a.write_file("t", {1});
    b.write_file("t", {1});
    // Extra slashes lengthen an element without changing the directory it names.
    auto padded = [](const std::string &root, size_t length) { return root + std::string(length - root.size(), '/'); };
    // The fixed part "/zoruconvTab/" and the one-letter name. The padded element therefore has 260
    // - 14 = 246 characters, or 247 for the one that is too long. The lambda needs a length no
    // smaller than that of the root, because the subtraction is unsigned.
    const size_t tail = 13 + 1;
    std::string fits = padded(a.root(), dadeze::PATH_LIMIT - tail);          // path of exactly 260
    std::string too_long = padded(a.root(), dadeze::PATH_LIMIT - tail + 1);  // 261
    resolved got = resolve_in("t", fits.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path.size(), dadeze::PATH_LIMIT);

    // Directory a holds "t" too, so a result from b means that the long element was passed over,
    // not cut short. Once a later element succeeds, nothing of the skipped one may show in status
    // or errno.
    std::string then_b = too_long + ";" + b.root();
    got = resolve_in("t", then_b.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path, b.table_path("t"));
    EXPECT_EQ(got.error, 4321);

    // Here no later element helps. The skipped element then decides the status: ST_OTHER instead
    // of the ST_NOT_FOUND that a search without it would end in.
    std::string then_missing = too_long + ";" + b.root() + "-missing";
    got = resolve_in("t", then_missing.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OTHER);
    EXPECT_EQ(got.error, EINVAL);
}

// Files exist under all the names made here, since ":" and "\" are ordinary characters in a POSIX
// file name. A plain join of directory and name would find "sub/t", and "../zoruconvTab/plain"
// would lead back to a real file, so ST_NOT_FOUND can only come from a check of the name.
TEST(Resolve, NameWithSeparatorIsNeverJoinedToADirectory) {
    temp_table_dir a;
    std::filesystem::create_directory(a.root() + "/zoruconvTab/sub");
    a.write_file("sub/t", {1});
    a.write_file("c:t", {1});
    a.write_file("b\\t", {1});
    a.write_file("plain", {1});
    for (const char *name : {"sub/t", "c:t", "b\\t", "../zoruconvTab/plain", "/etc/passwd"}) {
        resolved got = resolve_in(name, a.root().c_str(), "/nonexistent/");
        EXPECT_EQ(got.status, dadeze::ST_NOT_FOUND) << name << " resolved to " << got.path;
        EXPECT_EQ(got.error, EINVAL) << name;
    }
    // The control for the loop: the same directory does give its table when the name has no
    // separator, so the refusals above are not due to a directory that cannot be searched.
    EXPECT_EQ(resolve_in("plain", a.root().c_str(), "/nonexistent/").status, dadeze::ST_OK);
}

// ---- through the alias lists ----

// The alias tests need a working list reader: without one each would fail for the same reason.
bool alias_lists_read() {
    // Only the return code of the load is looked at; whether an alias leads to the right file is
    // left to the tests below. A loaded list belongs to the caller and is freed here.
    temp_table_dir dir;
    dir.write_text("dadeze.lst", "key value\n");
    dadeze::alias_list *list = nullptr;
    if (dadeze::load_alias_list(dir.root().c_str(), dir.root().size(), dadeze::ALIAS_LIST_TAIL, &list) != 0)
        return false;
    dadeze::free_alias_list(&list);
    return true;
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in. Inside a
// helper it would end just the helper, and the test body would run on without a working reader.
#define REQUIRE_ALIAS_LISTS() ASSERT_TRUE(alias_lists_read()) << "the alias list reader yields nothing"

TEST(ResolveAlias, ListIsAskedAfterTheDirectNameAndBeforeTheNextElement) {
    REQUIRE_ALIAS_LISTS();
    temp_table_dir a, b, c;
    a.write_file("real1", {1});
    b.write_file("t1", {1});
    b.write_file("t2", {1});
    b.write_text("dadeze.lst", "t2 real2\n");
    b.write_file("real2", {1});
    a.write_file("t3", {1});
    // The two lists are set against the files on purpose. Here t3 has both a file and an alias,
    // and the alias of t2 leads to a file that a does not hold. In b the alias of t2 leads to an
    // existing real2, so the expected b/t2 shows that the direct name wins there too.
    a.write_text("dadeze.lst", "t1 real1\nt2 missing\nsub/t real1\nt3 real1\n");
    std::string locpath = a.root() + ";" + b.root() + ";" + c.root();
    struct row {
        const char *name;
        std::string path;
    } rows[] = {
        {"t1", a.table_path("real1")},     // the alias in the first element wins over the file in the second
        {"t2", b.table_path("t2")},        // an alias to a missing file: next element, direct name first
        {"t3", a.table_path("t3")},        // the direct name comes before the list
        {"sub/t", a.table_path("real1")},  // a name with a separator is found only through a list
    };
    for (const auto &r : rows) {
        resolved got = resolve_in(r.name, locpath.c_str(), "/nonexistent/");
        EXPECT_EQ(got.status, dadeze::ST_OK) << r.name;
        EXPECT_EQ(got.path, r.path) << r.name;
        // This also holds for t2, whose search meets an alias without a file on its way: a failed
        // step inside a successful search must not leak into errno.
        EXPECT_EQ(got.error, 4321) << r.name;
    }
}

TEST(ResolveAlias, PathLimitsOfListAndAliasValue) {
    REQUIRE_ALIAS_LISTS();
    temp_table_dir a;
    auto padded = [&](size_t length) { return a.root() + std::string(length - a.root().size(), '/'); };
    // The list path: element + 23 characters, at most 260.
    a.write_text("dadeze.lst", "t real\n");
    a.write_file("real", {1});
    // The 23 characters are "/zoruconvTab/dadeze.lst". An element of 237 characters gives a list
    // path of exactly 260, and the alias path from it, 237 + 13 + 4 = 254, stays below the limit,
    // so the list path alone is being tested.
    std::string list_fits = padded(dadeze::PATH_LIMIT - 23), list_too_long = padded(dadeze::PATH_LIMIT - 23 + 1);
    resolved got = resolve_in("t", list_fits.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    // At 238 characters the direct path for "t" still fits with 252, so the element is not too
    // long in itself. A list path over the limit counts as no list and leaves ST_NOT_FOUND, unlike
    // a table path over the limit, which leaves ST_OTHER.
    got = resolve_in("t", list_too_long.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_NOT_FOUND) << "a list path over the limit was read: " << got.path;

    // The alias value: element + 13 + value, at most 260; longer is remembered like a long element.
    std::string element = padded(a.root().size() + 10);
    // For an element of 40 characters the value gets 260 - 13 - 40 = 207, and one more makes 261.
    // The ten extra slashes are only in the element: write_file goes through the plain root, so
    // the file for the long value is created under a path of 251 characters.
    std::string fits(dadeze::PATH_LIMIT - 13 - element.size(), 'v'), too_long = fits + "v";
    a.write_text("dadeze.lst", "short " + fits + "\nlong " + too_long + "\n");
    a.write_file(fits, {1});
    a.write_file(too_long, {1});  // exists, but its path would be 261 characters
    got = resolve_in("short", element.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(got.path.size(), dadeze::PATH_LIMIT);
    got = resolve_in("long", element.c_str(), "/nonexistent/");
    EXPECT_EQ(got.status, dadeze::ST_OTHER);
    EXPECT_EQ(got.error, EINVAL);
}

// The sorted form of a list is kept while its file stays the same, so every open after a change
// must still see the change: a rewrite of the same size whose modification time is set back, a
// list replaced by rename, a list removed; and more lists than are kept at once.
TEST(ResolveAlias, KeptListsFollowEveryChangeOfTheirFile) {
    REQUIRE_ALIAS_LISTS();
    temp_table_dir a;
    a.write_file("one", {1});
    a.write_file("two", {1});
    const std::string list = a.root() + "/zoruconvTab/dadeze.lst";
    // Written long ago: lists modified within the last seconds are never kept.
    auto age = [&](const std::string &path) {
        // Access and modification time both go to one fixed second, so two versions of a list
        // cannot be told apart by them.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        // An ASSERT in a lambda returns from the lambda only. If setting the times fails, the
        // failure is recorded and the test goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    };
    const std::string locpath = a.root();
    a.write_text("dadeze.lst", "x one\n");
    age(list);
    EXPECT_EQ(resolve_in("x", locpath.c_str(), "/nonexistent/").path, a.table_path("one"));
    EXPECT_EQ(resolve_in("x", locpath.c_str(), "/nonexistent/").path, a.table_path("one"));  // from the kept list

    a.write_text("dadeze.lst", "x two\n");  // same size, same inode, times set back: only ctime differs
    age(list);
    EXPECT_EQ(resolve_in("x", locpath.c_str(), "/nonexistent/").path, a.table_path("two"));

    // The new list is as long as the old one and gets the same times, but it is another file that
    // takes over the name. The answer must change back to "one" although path, size and
    // modification time are those of the list just used.
    a.write_text("next.lst", "x one\n");
    age(a.root() + "/zoruconvTab/next.lst");
    ASSERT_EQ(std::rename((a.root() + "/zoruconvTab/next.lst").c_str(), list.c_str()), 0);
    EXPECT_EQ(resolve_in("x", locpath.c_str(), "/nonexistent/").path, a.table_path("one"));

    // The files "one" and "two" are still there, so ST_NOT_FOUND shows that the kept form of a
    // removed list is no longer used.
    ASSERT_EQ(std::remove(list.c_str()), 0);
    EXPECT_EQ(resolve_in("x", locpath.c_str(), "/nonexistent/").status, dadeze::ST_NOT_FOUND);

    // More elements with lists than are kept: each still resolves through its own list.
    std::vector<std::unique_ptr<temp_table_dir>> dirs;
    std::string many;
    // Directory i holds only the file t<i> and a list with only alias<i>, so a list taken for the
    // wrong directory gives a wrong path or none. The count goes three past the number of lists
    // kept, which forces some out.
    for (size_t i = 0; i < dadeze::ALIAS_CACHE_LISTS + 3; ++i) {
        dirs.push_back(std::make_unique<temp_table_dir>());
        dirs.back()->write_file("t" + std::to_string(i), {1});
        dirs.back()->write_text("dadeze.lst", "alias" + std::to_string(i) + " t" + std::to_string(i) + "\n");
        age(dirs.back()->root() + "/zoruconvTab/dadeze.lst");
        many += (many.empty() ? "" : ";") + dirs.back()->root();
    }
    // A search for a high number passes the lists of all directories before it, so one round
    // already asks for more lists than can be kept. The second round asks again for lists that may
    // have been dropped meanwhile.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < dirs.size(); ++i) {
            const std::string name = "alias" + std::to_string(i);
            EXPECT_EQ(resolve_in(name.c_str(), many.c_str(), "/nonexistent/").path,
                      dirs[i]->table_path("t" + std::to_string(i)));
        }
    }
}

// ---- the cache ----

struct acquired {
    int status;
    int error;
    dadeze::table_node *node;
};

// The node pointer starts as 1, not null, so a test that finds nullptr after a failure knows that
// the call wrote it. Each successful acquire adds a reference, and the test has to give it back
// with release_table.
acquired acquire(const std::string &path) {
    dadeze::table_node *node = reinterpret_cast<dadeze::table_node *>(1);
    errno = 4321;
    int status = dadeze::acquire_table(path.c_str(), &node);
    return {status, errno, node};
}

TEST(TableCache, SecondOpenSharesTheNodeAndLastCloseKeepsIt) {
    // Nodes stay cached after the last release, so a test that used the path of an earlier one
    // would get that test's image. Every cache test takes a fresh directory for this reason.
    temp_table_dir dir;
    bytes image = single_byte_image();
    dir.write_file("t", image);
    acquired first = acquire(dir.table_path("t"));
    ASSERT_EQ(first.status, dadeze::ST_OK);
    EXPECT_EQ(first.error, 4321) << "a successful acquire leaves errno alone";
    ASSERT_NE(first.node, nullptr);
    EXPECT_EQ(first.node->refcount, 1);
    EXPECT_STREQ(first.node->path, dir.table_path("t").c_str());
    EXPECT_EQ(bytes(first.node->image, first.node->image + image.size()), image);

    acquired second = acquire(dir.table_path("t"));
    ASSERT_EQ(second.status, dadeze::ST_OK);
    EXPECT_EQ(second.node, first.node);
    EXPECT_EQ(first.node->refcount, 2);

    // Two acquires need two releases. The node is still read after the count reaches 0, which is
    // valid only because the cache keeps it.
    EXPECT_EQ(dadeze::release_table(first.node), 0);
    EXPECT_EQ(dadeze::release_table(first.node), 0);
    EXPECT_EQ(first.node->refcount, 0);

    // Served from memory: neither a changed nor a removed file is seen.
    dir.write_file("t", single_byte_image(0x20));
    // The file now holds the mappings made with fill 0x20. Getting the first image back shows that
    // an idle node is handed out again without reading the file.
    acquired changed = acquire(dir.table_path("t"));
    EXPECT_EQ(changed.node, first.node);
    EXPECT_EQ(bytes(changed.node->image, changed.node->image + image.size()), image);
    std::filesystem::remove(dir.table_path("t"));
    acquired removed = acquire(dir.table_path("t"));
    ASSERT_EQ(removed.status, dadeze::ST_OK);
    EXPECT_EQ(removed.node, first.node);
    // One reference from the open after the change and one from the open after the removal: the
    // count started again from 0.
    EXPECT_EQ(first.node->refcount, 2);
    dadeze::release_table(first.node);
    dadeze::release_table(first.node);
}

TEST(TableCache, NodeImageAndPathShareOneBlock) {
    temp_table_dir dir;
    bytes image = single_byte_image();
    image.push_back(0xAA);  // a file longer than its image: the extra byte is not part of it
    image.push_back(0xBB);
    dir.write_file("t", image);
    acquired got = acquire(dir.table_path("t"));
    ASSERT_EQ(got.status, dadeze::ST_OK);
    // The block is laid out as node, then 0 to 3 bytes of padding up to a multiple of 4, then
    // image, then path. The path begins where the image ends by the size stored in it, not by the
    // length of the file, which is two bytes more here.
    auto *block = reinterpret_cast<const unsigned char *>(got.node);
    uint32_t size = dadeze::image_size(got.node->image);
    EXPECT_EQ(size, image.size() - 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(got.node->image) % 4, 0u);
    EXPECT_GE(got.node->image, block + sizeof(dadeze::table_node));
    EXPECT_LT(got.node->image, block + sizeof(dadeze::table_node) + 4);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(got.node->path), got.node->image + size);
    dadeze::release_table(got.node);
}

TEST(TableCache, RefusedTableNeverEntersTheCache) {
    temp_table_dir dir;
    bytes bad = single_byte_image();
    // One flipped bit in the magic makes the table invalid and leaves its length and the rest of
    // its content as they were.
    bad[dadeze::OFF_TABLE_MAGIC] ^= 1;
    dir.write_file("t", bad);
    acquired refused = acquire(dir.table_path("t"));
    EXPECT_EQ(refused.status, dadeze::ST_BAD_TABLE);
    EXPECT_EQ(refused.error, EINVAL);
    EXPECT_EQ(refused.node, nullptr);
    bytes good = single_byte_image();
    dir.write_file("t", good);
    // The path is the same as in the refused open. A count of 1 and the good bytes show that this
    // open read the file afresh.
    acquired loaded = acquire(dir.table_path("t"));
    ASSERT_EQ(loaded.status, dadeze::ST_OK) << "the refused file was cached";
    EXPECT_EQ(loaded.node->refcount, 1);
    EXPECT_EQ(bytes(loaded.node->image, loaded.node->image + good.size()), good);
    dadeze::release_table(loaded.node);
}

TEST(TableCache, FilesThatCannotBeOpened) {
    temp_table_dir dir;
    std::filesystem::create_directory(dir.table_path("a-directory"));
    // Nobody writes to this FIFO, so an open for reading that waits for a writer would hang the
    // test.
    ASSERT_EQ(mkfifo(dir.table_path("a-fifo").c_str(), 0600), 0);
    struct row {
        const char *name;
        int error;  // 0: any non-zero value
    } rows[] = {{"missing", ENOENT}, {"a-directory", 0}, {"a-fifo", 0}};
    for (const auto &r : rows) {
        acquired got = acquire(dir.table_path(r.name));  // a FIFO must not block the open
        EXPECT_EQ(got.status, dadeze::ST_NOT_FOUND) << r.name;
        EXPECT_EQ(got.node, nullptr) << r.name;
        if (r.error != 0) EXPECT_EQ(got.error, r.error) << r.name;
        else EXPECT_NE(got.error, 0) << r.name << ": a failed open must leave an error number";
    }
}

TEST(TableCache, ReleaseOnlyWhatTheCacheHolds) {
    // The node never came from the cache, but its count looks valid. A release that went by the
    // count alone would lower it to 4; the refusal has to come from looking the node up.
    dadeze::table_node stranger{};
    stranger.refcount = 5;
    errno = 0;
    EXPECT_EQ(dadeze::release_table(&stranger), 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(stranger.refcount, 5);
    // Cleared before each call, so that EBADF is known to come from this call and not from the one
    // before.
    errno = 0;
    EXPECT_EQ(dadeze::release_table(nullptr), 1);
    EXPECT_EQ(errno, EBADF);

    temp_table_dir dir;
    dir.write_file("t", single_byte_image());
    acquired got = acquire(dir.table_path("t"));
    ASSERT_EQ(got.status, dadeze::ST_OK);
    EXPECT_EQ(dadeze::release_table(got.node), 0);
    errno = 0;
    EXPECT_EQ(dadeze::release_table(got.node), 1) << "a count at 0 has nothing to give back";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(got.node->refcount, 0);
}

TEST(TableCache, ConcurrentOpensOfOnePathShareOneNode) {
    temp_table_dir dir;
    dir.write_file("t", single_byte_image());
    const std::string path = dir.table_path("t");
    constexpr int THREADS = 8;
    // Both vectors have their full size before the first thread starts, and each thread writes
    // only its own elements. This is why they need no lock and the captured references stay valid.
    // The checks wait until all threads are joined.
    std::vector<dadeze::table_node *> nodes(THREADS);
    std::vector<int> statuses(THREADS, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] { statuses[i] = dadeze::acquire_table(path.c_str(), &nodes[i]); });
    for (auto &t : threads) t.join();
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(statuses[i], dadeze::ST_OK) << "thread " << i;
        EXPECT_EQ(nodes[i], nodes[0]) << "thread " << i;
    }
    // Each of the eight opens has to count once, including those that found the table still being
    // loaded or just loaded by another thread.
    EXPECT_EQ(nodes[0]->refcount, THREADS);
    // The joined threads must go first: the vector is used again, and joining a finished
    // std::thread a second time throws.
    threads.clear();
    for (int i = 0; i < THREADS; ++i) threads.emplace_back([&, i] { statuses[i] = dadeze::release_table(nodes[i]); });
    for (auto &t : threads) t.join();
    // Starting from 8, the count gets to 0 only if no concurrent release is lost.
    EXPECT_EQ(nodes[0]->refcount, 0);
}

}  // namespace
