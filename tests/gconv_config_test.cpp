// dadeze gconv-config writes only what it owns: DIR/gconv-modules through a temporary file of
// its own and a rename, and only when it wrote the file there before (its marker line) or is given
// --force; DIR/dadeze-tables only when it made that directory (its marker file), never through a
// link. Every name it leaves out is reported with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "support/table_files.h"

namespace {

namespace fs = std::filesystem;
using dadeze::testing::program_result;
using dadeze::testing::read_whole_file;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

const std::string TABLES = DADEZE_BUILD_DIR "/tables";
const std::string MARKER =
    "# dadeze-gconv-config: written by 'dadeze gconv-config', which replaces this file at each run\n";

// A search-path element with two real tables, and a DIR beside it for the configuration.
struct config_case {
    temp_table_dir tables;
    std::string dir = tables.root() + "/gconv";
    config_case() {
        fs::copy_file(TABLES + "/zoruconvTab/CP037", tables.table_path("DZ-ONE"));
        fs::copy_file(TABLES + "/zoruconvTab/CP1252", tables.table_path("DZ-TWO"));
        fs::create_directories(dir);
    }
    program_result run(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args{DADEZE_TOOL_PATH, "gconv-config"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir);
        return run_program(args, "/dev/null", {{"LOCPATH", tables.root()}, {"GCONV_PATH", std::nullopt}});
    }
    std::string outside(const std::string &name) const { return tables.root() + "/" + name; }
};

bool has_marker(const std::string &config) { return config.rfind(MARKER, 0) == 0; }

// No file of DIR's but gconv-modules and dadeze-tables is left behind (no temporary file).
void expect_only_own_entries(const std::string &dir, const std::vector<std::string> &also = {}) {
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        bool known = name == "gconv-modules" || name == "dadeze-tables";
        for (const std::string &a : also) known = known || name == a;
        EXPECT_TRUE(known) << "left in DIR: " << name;
    }
}

TEST(GconvConfig, WritesItsConfigurationThroughAFileOfItsOwn) {
    config_case c;
    // A link where the temporary file used to be written: never written through.
    write_whole_file(c.outside("precious"), "precious\n");
    fs::create_symlink(c.outside("precious"), c.dir + "/gconv-modules.new");
    const program_result r = c.run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_whole_file(c.outside("precious")), "precious\n");
    EXPECT_FALSE(fs::is_symlink(c.dir + "/gconv-modules"));
    EXPECT_TRUE(fs::is_regular_file(c.dir + "/gconv-modules"));
    EXPECT_TRUE(has_marker(read_whole_file(c.dir + "/gconv-modules")));
    EXPECT_TRUE(fs::is_symlink(c.dir + "/gconv-modules.new"));
    expect_only_own_entries(c.dir, {"gconv-modules.new"});
    // Its own file it replaces, as often as it runs; the link directory keeps its marker.
    const program_result again = c.run();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(fs::is_regular_file(c.dir + "/dadeze-tables/.dadeze-gconv-config"));
    EXPECT_TRUE(fs::is_symlink(c.dir + "/dadeze-tables/DZ-ONE.table.so"));
    expect_only_own_entries(c.dir, {"gconv-modules.new"});
}

TEST(GconvConfig, NeverFollowsALinkedTableDirectory) {
    config_case c;
    const std::string other = c.outside("other");
    fs::create_directories(other);
    fs::create_symlink("/bin/true", other + "/keep.so");
    fs::create_symlink(other, c.dir + "/dadeze-tables");
    const program_result r = c.run({"--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("dadeze-tables is a symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(other + "/keep.so"));
    EXPECT_FALSE(fs::exists(other + "/DZ-ONE.table.so"));
    EXPECT_FALSE(fs::exists(c.dir + "/gconv-modules")) << "refused, yet the configuration was written";
}

TEST(GconvConfig, RefusesATableDirectoryItDidNotMake) {
    config_case c;
    fs::create_directories(c.dir + "/dadeze-tables");
    fs::create_symlink("/bin/true", c.dir + "/dadeze-tables/keep.so");
    const program_result r = c.run({"--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("was not made by gconv-config"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(c.dir + "/dadeze-tables/keep.so"));
    EXPECT_FALSE(fs::exists(c.dir + "/gconv-modules"));
}

TEST(GconvConfig, ReplacesAConfigurationItDidNotWriteOnlyWithForce) {
    config_case c;
    const std::string config = c.dir + "/gconv-modules";
    write_whole_file(config, "module\tMINE//\tINTERNAL\tmine\t1\n");
    program_result r = c.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("was not written by gconv-config"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(read_whole_file(config), "module\tMINE//\tINTERNAL\tmine\t1\n");
    EXPECT_FALSE(fs::exists(c.dir + "/dadeze-tables")) << "refused, yet the links were made";
    r = c.run({"--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_marker(read_whole_file(config)));

    // A configuration that is a link: refused, and with --force the link itself is replaced.
    fs::remove(config);
    write_whole_file(c.outside("theirs"), "theirs\n");
    fs::create_symlink(c.outside("theirs"), config);
    r = c.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    r = c.run({"--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_whole_file(c.outside("theirs")), "theirs\n");
    EXPECT_FALSE(fs::is_symlink(config));
    EXPECT_TRUE(has_marker(read_whole_file(config)));
}

// The pair that gconv-config wrote before it wrote markers is taken as its own.
TEST(GconvConfig, TakesOverWhatAnEarlierGconvConfigWrote) {
    config_case c;
    write_whole_file(c.dir + "/gconv-modules",
                     "# gconv-modules for the dadeze tables, written by 'dadeze gconv-config'; use it with "
                     "GCONV_PATH\n# set to this directory.\n");
    fs::create_directories(c.dir + "/dadeze-tables");
    fs::create_symlink("/bin/true", c.dir + "/dadeze-tables/DZ-ONE.so");
    const program_result r = c.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_marker(read_whole_file(c.dir + "/gconv-modules")));
    EXPECT_FALSE(fs::is_symlink(c.dir + "/dadeze-tables/DZ-ONE.so")) << "the earlier link stays";
    EXPECT_TRUE(fs::is_symlink(c.dir + "/dadeze-tables/DZ-ONE.table.so"));
}

TEST(GconvConfig, ReportsEveryNameItLeavesOut) {
    config_case c;
    const std::string long_name = "DZ-" + std::string(240, 'L');
    fs::copy_file(TABLES + "/zoruconvTab/CP037", c.tables.table_path("DZ#HASH"));
    fs::copy_file(TABLES + "/zoruconvTab/CP037", c.tables.table_path(long_name));
    c.tables.write_text("DZ-EMPTY", "");
    c.tables.write_text("dadeze.lst", "DZ,COMMA DZ-ONE\nDZ-NOWHERE DZ-MISSING\nDZ/TWO/SLASHES DZ-ONE\n");
    const program_result r = c.run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string &expected : std::vector<std::string>{
             "left out 'DZ#HASH': a name glibc's configuration cannot hold: a '#', which starts a comment",
             "left out '" + long_name + "': too long", "left out 'DZ-EMPTY': ", "left out 'DZ,COMMA': ",
             "left out 'DZ-NOWHERE': it names no table file", "left out 'DZ/TWO/SLASHES': "}) {
        EXPECT_NE(r.err.find(expected), std::string::npos) << "no note " << expected << " in\n" << r.err;
    }
    const std::string config = read_whole_file(c.dir + "/gconv-modules");
    EXPECT_EQ(config.find("HASH"), std::string::npos) << config;
    EXPECT_NE(config.find("module\tDADEZE-DZ-ONE//\tINTERNAL\tdadeze-tables/DZ-ONE.table.so\t1\n"), std::string::npos)
        << config;
}

// Table names become file names and glibc names apart: "%" and "/" are escaped in the first, and
// every name is written as iconv_open makes it of a request.
TEST(GconvConfig, WritesNamesAsIconvOpenMakesThem) {
    config_case c;
    fs::copy_file(TABLES + "/zoruconvTab/CP037", c.tables.table_path("DZ%50"));
    c.tables.write_text("dadeze.lst", "DZ/ONE DZ-ONE\nDZ-ONE+EURO DZ-ONE\n");
    const program_result r = c.run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string config = read_whole_file(c.dir + "/gconv-modules");
    for (const char *line :
         {"alias\tDADEZE-DZ/ONE/\tDADEZE-DZ-ONE//\n", "alias\tDADEZE-DZ-ONEEURO//\tDADEZE-DZ-ONE//\n",
          "module\tDADEZE-DZ50//\tINTERNAL\tdadeze-tables/DZ%2550.table.so\t1\n"})
        EXPECT_NE(config.find(line), std::string::npos) << "missing: " << line << "in\n" << config;
    EXPECT_TRUE(fs::is_symlink(c.dir + "/dadeze-tables/DZ%2550.table.so"));
}

TEST(GconvConfig, ForceIsInTheHelp) {
    const program_result r = run_program({DADEZE_TOOL_PATH, "gconv-config", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
}

}  // namespace

// The configuration takes time linear in tables plus aliases: eight times the tables, not
// sixty-four times the time (1,000 and 8,000 links to one table, each with an alias). The margin
// is wide: a quadratic pass took seconds here.
TEST(GconvConfig, TimeGrowsLinearlyWithTheTables) {
    config_case cases[2];
    for (int size = 0; size < 2; ++size) {
        const size_t tables = size == 0 ? 1000 : 8000;
        std::string aliases;
        for (size_t i = 0; i < tables; ++i) {
            fs::create_symlink(TABLES + "/zoruconvTab/CP037", cases[size].tables.table_path("T" + std::to_string(i)));
            aliases += "A" + std::to_string(i) + " T" + std::to_string(i) + "\n";
        }
        cases[size].tables.write_text("dadeze.lst", aliases);
    }
    // Measured again when a busy machine spoils a round: a quadratic pass fails every round.
    double seconds[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
        for (int size = 0; size < 2; ++size) {
            const program_result r = cases[size].run();
            ASSERT_EQ(r.exit_code, 0) << r.err;
            seconds[size] = r.seconds;
        }
        if (seconds[1] < 16 * seconds[0] + 0.5) break;
    }
    EXPECT_LT(seconds[1], 16 * seconds[0] + 0.5) << seconds[0] << " s for 1000 tables, " << seconds[1] << " s for 8000";
}
