/*
 * Sets up what a test needs to load tables through the search path: a private directory, table
 * files in it, and environment variables that are put back afterwards. Both classes do their
 * cleanup in the destructor, so it also happens when a test returns early.
 */
#include "support/table_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dadeze::testing {

temp_table_dir::temp_table_dir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "dadeze-test-XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    std::filesystem::create_directory(root_ + "/zoruconvTab");
}

temp_table_dir::~temp_table_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void temp_table_dir::write_file(const std::string &name, const std::vector<unsigned char> &bytes) const {
    std::ofstream out(table_path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << table_path(name);
}

void temp_table_dir::write_text(const std::string &name, const std::string &text) const {
    write_file(name, std::vector<unsigned char>(text.begin(), text.end()));
}

void temp_table_dir::write_table(const std::string &name, const build::code_set_description &description) const {
    write_file(name, build_image(description));
}

scoped_env::scoped_env(const char *name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv, which may invalidate getenv's pointer. An empty
    // optional means the variable was unset, not blank.
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

scoped_env::~scoped_env() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

std::vector<unsigned char> build_image(const build::code_set_description &description) {
    std::vector<unsigned char> image;
    std::string error;
    bool built = build::build_table_image(description, &image, &error);
    EXPECT_TRUE(built) << "table builder: " << error;
    return image;
}

}  // namespace dadeze::testing
