/*
 * Turns the default-set list into entries and opens their tables through a single shared module.
 * read_default_set_list supplies the rows, default_set_test_name labels each one for gtest, and
 * open_both_directions needs a module that module_for_default_set has loaded successfully.
 */
#include "support/default_set_list.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace dadeze::testing {

std::vector<default_set_entry> read_default_set_list() {
    std::vector<default_set_entry> entries;
    std::ifstream in(DADEZE_DEFAULT_SET_LIST);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        default_set_entry e;
        // Blank lines fail the extraction and are skipped, as are lines whose first word begins
        // with '#', even when indented.
        if (!(words >> e.name) || e.name[0] == '#') continue;
        words >> e.type >> e.source >> e.peer;
        // Words after the fourth are aliases; a shorter line leaves its later fields empty.
        for (std::string a; words >> a;) e.aliases.push_back(a);
        entries.push_back(e);
    }
    return entries;
}

std::string default_set_test_name(const ::testing::TestParamInfo<default_set_entry> &info) {
    std::string n;
    // The cast keeps a negative char out of isalnum, where it would be undefined.
    for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

default_set_module &module_for_default_set() {
    // A failed load is kept too, with its message, and is not retried.
    static default_set_module m = [] {
        default_set_module loaded;
        loaded.loaded = host::load_module(DADEZE_MODULE_PATH, &loaded.module, &loaded.error);
        return loaded;
    }();
    return m;
}

bool open_both_directions(const host::loaded_module &module, const std::string &table, converter_handle **from_ucs,
                          converter_handle **to_ucs, std::string *error) {
    int error_number = 0;
    const std::string name = table + "@sub=no";
    *from_ucs = host::open_converter(module, name.c_str(), nullptr, &error_number);
    // On this failure *to_ucs stays untouched.
    if (*from_ucs == nullptr) {
        *error = "open " + name + ": errno " + std::to_string(error_number);
        return false;
    }
    *to_ucs = host::open_converter(module, "@sub=no", table.c_str(), &error_number);
    if (*to_ucs == nullptr) {
        *error = "open " + table + " to UCS-2: errno " + std::to_string(error_number);
        return false;
    }
    return true;
}

}  // namespace dadeze::testing
