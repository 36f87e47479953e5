// Arbitrary bytes as the text of an alias list: the parse must stay inside the text, and the
// sorted list must hold exactly the pairs that a plain token-by-token reading of the list rules
// finds, with widths and sizes that match, in order, each key found by the lookup.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tables/alias_list.h"

namespace {

using pair_list = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "alias list: %s\n", what.c_str());
    __builtin_trap();
}

bool separator(unsigned char b) { return b <= 32 || b >= 127; }

// The list rules read as a token stream: each token with whether a line feed lay between the
// end of the previous token (its terminating byte not counted) and this one.
pair_list reference_pairs(const unsigned char *text, size_t size) {
    struct token {
        std::string text;
        bool line_feed_before;
    };
    std::vector<token> tokens;
    size_t i = 0;
    for (;;) {
        if (i >= size || text[i] == ';') break;
        bool line_feed = false, end = false;
        for (;;) {
            while (i < size && separator(text[i])) line_feed |= text[i++] == '\n';
            if (i == size) {
                end = true;
                break;
            }
            if (text[i] != '#') break;
            while (i < size && text[i] != '\n') ++i;
            if (i == size) {
                end = true;
                break;
            }
        }
        if (end || text[i] == ';') break;
        size_t start = i;
        while (i < size && !separator(text[i])) ++i;
        tokens.push_back({std::string(reinterpret_cast<const char *>(text + start), i - start), line_feed});
        if (i < size) ++i;
    }
    pair_list pairs;
    for (size_t k = 0; k < tokens.size();) {
        if (k + 1 < tokens.size() && !tokens[k + 1].line_feed_before) {
            pairs.emplace_back(tokens[k].text, tokens[k + 1].text);
            k += 2;
        } else {
            k += 1;  // a key without a value on its line is dropped; the next token is a key
        }
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exact-size copy without a terminator: a read past the text is caught by AddressSanitizer.
    auto *text = static_cast<unsigned char *>(size ? std::malloc(size) : std::calloc(1, 1));
    if (size) std::memcpy(text, data, size);
    dadeze::alias_list *list = nullptr;
    if (dadeze::build_alias_list(text, size, &list) != 0) finding("a small list was not built");

    pair_list expected = reference_pairs(text, size);
    size_t key_width = 0, value_width = 0;
    for (const auto &[key, value] : expected) {
        key_width = std::max(key_width, key.size());
        value_width = std::max(value_width, value.size());
    }
    if (list->alias_count != expected.size())
        finding(std::to_string(list->alias_count) + " entries, the rules give " + std::to_string(expected.size()));
    if (list->key_width != key_width || list->value_width != value_width)
        finding("widths " + std::to_string(list->key_width) + "/" + std::to_string(list->value_width) + ", expected " +
                std::to_string(key_width) + "/" + std::to_string(value_width));
    if (list->entry_size != key_width + value_width + 2 || list->entries_offset != sizeof(dadeze::alias_list) ||
        list->block_size != sizeof(dadeze::alias_list) + size_t{list->entry_size} * list->alias_count)
        finding("header sizes do not add up");

    const auto *entries = reinterpret_cast<const unsigned char *>(list) + list->entries_offset;
    pair_list got;
    for (size_t n = 0; n < list->alias_count; ++n) {
        const auto *entry = reinterpret_cast<const char *>(entries + n * list->entry_size);
        if (!std::memchr(entry, 0, key_width + 1) || !std::memchr(entry + key_width + 1, 0, value_width + 1))
            finding("an entry's text is not terminated within its field");
        got.emplace_back(entry, entry + key_width + 1);
        if (n > 0 && dadeze::alias_compare(got[n - 1].first.c_str(), entry) > 0) finding("entries out of order");
    }
    pair_list sorted_expected = expected, sorted_got = got;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    std::sort(sorted_got.begin(), sorted_got.end());
    if (sorted_got != sorted_expected) finding("the entries are not the pairs of the text");

    for (const auto &[key, value] : expected) {
        const char *found = nullptr;
        if (dadeze::lookup_alias(key.c_str(), &found, list) != 0 || found == nullptr)
            finding("key " + key + " not found");
        if (!std::binary_search(sorted_expected.begin(), sorted_expected.end(),
                                std::make_pair(key, std::string(found))))
            finding("key " + key + " gives " + found + ", not one of its values");
    }
    const char *found = reinterpret_cast<const char *>(1);
    const std::string longer(key_width + 1, 'k');
    if (dadeze::lookup_alias("", &found, list) != 4 || found != nullptr) finding("the empty name is found");
    if (dadeze::lookup_alias(longer.c_str(), &found, list) != 4 || found != nullptr)
        finding("a name longer than every key is found");
    dadeze::free_alias_list(&list);
    if (list != nullptr) finding("free left the pointer set");
    std::free(text);
    return 0;
}
