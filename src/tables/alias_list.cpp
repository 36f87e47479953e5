// Alias list (not yet built: every directory yields nothing through its list).
#include "tables/alias_list.h"

#include <cstdlib>
#include <cstring>

namespace dadeze {

int load_alias_list(const char *, size_t, const char *, alias_list **) { return 1; }

int lookup_alias(const char *, const char **value_out, const alias_list *list) {
    *value_out = nullptr;
    return list == nullptr ? 3 : 4;
}

void free_alias_list(alias_list **list) {
    std::free(*list);
    *list = nullptr;
}

int alias_compare(const char *a, const char *b) { return std::strcmp(a, b); }

int is_separator(unsigned char byte) { return byte <= 32 || byte >= 127; }

}  // namespace dadeze
