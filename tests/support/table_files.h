// Temporary table directories and environment settings for tests that go through the search path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "table_builder/table_builder.h"

namespace dadeze::testing {

// A fresh directory under the system's temporary directory with a zoruconvTab/ inside; removed
// with its contents when the object goes.
class temp_table_dir {
  public:
    temp_table_dir();
    ~temp_table_dir();
    temp_table_dir(const temp_table_dir &) = delete;
    temp_table_dir &operator=(const temp_table_dir &) = delete;

    const std::string &root() const { return root_; }
    std::string table_path(const std::string &name) const { return root_ + "/zoruconvTab/" + name; }
    // Writes raw bytes as <root>/zoruconvTab/<name>.
    void write_file(const std::string &name, const std::vector<unsigned char> &bytes) const;
    void write_text(const std::string &name, const std::string &text) const;
    // Builds the description with the table builder and writes it; fails the test on a build error.
    void write_table(const std::string &name, const build::code_set_description &description) const;

  private:
    std::string root_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class scoped_env {
  public:
    scoped_env(const char *name, std::optional<std::string> value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Builds an image or fails the calling test with the builder's message.
std::vector<unsigned char> build_image(const build::code_set_description &description);

}  // namespace dadeze::testing
