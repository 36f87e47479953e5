/*
 * Finds the item to blame by opening a converter with each one in turn and closing it again at
 * once. Only when every item opens alone does it look for a repeated key, so a bad value is
 * reported before a duplicate. An empty result means neither test explained the refusal.
 */
#include "host/modifier_check.h"

#include <set>
#include <vector>

namespace dadeze::host {

std::string refused_modifier(const loaded_module &module, const std::string &table, const std::string &modifiers,
                             const char *from_name) {
    std::vector<std::string> items;
    // Empty pieces are kept: "a=1,,b=2" gives three items, the middle one empty, and empty text
    // gives one empty item.
    for (size_t start = 0;;) {
        const size_t comma = modifiers.find(',', start);
        items.push_back(modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (const std::string &item : items) {
        // Alone, with substitution off unless the item is about substitution, so that a table
        // without usable substitution bytes does not blame an unrelated item.
        const bool about_substitution = item.compare(0, 4, "sub=") == 0 || item.compare(0, 8, "subchar=") == 0;
        // For table T, the item "k=v" is tried as "T@k=v,sub=no", but "sub=yes" as "T@sub=yes",
        // since a second sub key would spoil the trial.
        const std::string name = table + "@" + item + (about_substitution ? "" : ",sub=no");
        int error_number = 0;
        if (converter_handle *h = open_converter(module, name.c_str(), from_name, &error_number)) {
            close_converter(module, h);
            continue;
        }
        if (item.empty()) return "an empty modifier (two commas, or one at the end)";
        if (item.find('=') == std::string::npos) return "the modifier '" + item + "' has no '=VALUE'";
        return "the modifier '" + item +
               "' is not valid for this table (unknown key, bad value, or substitution "
               "bytes the table cannot use)";
    }
    std::set<std::string> keys;
    for (const std::string &item : items) {
        const std::string key = item.substr(0, item.find('='));
        if (!keys.insert(key).second) return "the key '" + key + "' is given twice";
    }
    return {};
}

}  // namespace dadeze::host
