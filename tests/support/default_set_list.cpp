#include "support/default_set_list.h"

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
        if (!(words >> e.name) || e.name[0] == '#') continue;
        words >> e.type >> e.source >> e.peer;
        for (std::string a; words >> a;) e.aliases.push_back(a);
        entries.push_back(e);
    }
    return entries;
}

}  // namespace dadeze::testing
