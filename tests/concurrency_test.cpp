// Many threads at once open, convert and close converters on a few shared tables through the
// module's entries, while other threads open tables that are new to the table cache and others
// fail to open: every result equals the single-threaded run of the same conversion. Built with
// DADEZE_TSAN this is also the ThreadSanitizer check of the table cache, the descriptor's error
// field and the conversion path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dadeze/dadeze.h"
#include "support/conversion_invariants.h"
#include "support/engine_driver.h"
#include "support/real_tables_fixture.h"
#include "support/table_files.h"

namespace dadeze::testing {
namespace {

using bytes = std::vector<unsigned char>;

converter_handle *const FAILED = reinterpret_cast<converter_handle *>(~uintptr_t{0});

// Everything one open-convert-close cycle observes.
struct cycle_result {
    bool opened = false, opened_to_ucs = false;
    int from_rc = -1, from_subst = -1;
    size_t from_left = 0;
    bytes from_out;
    int to_rc = -1, to_subst = -1;
    size_t to_left = 0;
    std::vector<uint16_t> to_out;
    size_t plain_rc = 0, plain_flush_rc = 0;
    bytes plain_out;
    size_t exec_to_rc = 0;
    bytes exec_to_out;
    int close_rc = -1, close_to_ucs_rc = -1;
    bool operator==(const cycle_result &) const = default;
};

std::string describe(const cycle_result &r) {
    return "opened " + std::to_string(r.opened) + "/" + std::to_string(r.opened_to_ucs) + ", from " +
           std::to_string(r.from_rc) + " left " + std::to_string(r.from_left) + " subst " +
           std::to_string(r.from_subst) + " [" + hex(r.from_out) + "], to " + std::to_string(r.to_rc) + " left " +
           std::to_string(r.to_left) + " subst " + std::to_string(r.to_subst) + ", plain " +
           std::to_string(r.plain_rc) + "/" + std::to_string(r.plain_flush_rc) + " [" + hex(r.plain_out) +
           "], exec to UCS " + std::to_string(r.exec_to_rc) + ", close " + std::to_string(r.close_rc) + "/" +
           std::to_string(r.close_to_ucs_rc);
}

// Opens `name` both ways, converts `text` through all four entries and closes.
cycle_result run_cycle(module_descriptor *desc, const std::string &name, const std::vector<uint16_t> &text) {
    cycle_result r;
    converter_handle *h = desc->init(desc, name.c_str(), nullptr);
    converter_handle *back = desc->init(desc, "", name.c_str());
    r.opened = h != FAILED && h != nullptr;
    r.opened_to_ucs = back != FAILED && back != nullptr;
    if (!r.opened || !r.opened_to_ucs) {
        if (r.opened) desc->close(h);
        if (r.opened_to_ucs) desc->close(back);
        return r;
    }
    {
        bytes out(4 * text.size() + 64);
        const uint16_t *in = text.data();
        size_t inleft = text.size(), outleft = out.size();
        unsigned char *op = out.data();
        r.from_rc = h->uconv_from_ucs(h, &in, &inleft, &op, &outleft, &r.from_subst);
        r.from_left = inleft;
        r.from_out.assign(out.data(), op);
    }
    {
        std::vector<uint16_t> out(r.from_out.size() + 16);
        const unsigned char *in = r.from_out.data();
        size_t inleft = r.from_out.size(), outleft = out.size();
        uint16_t *op = out.data();
        r.to_rc = back->uconv_to_ucs(back, &in, &inleft, &op, &outleft, &r.to_subst);
        r.to_left = inleft;
        r.to_out.assign(out.data(), op);
    }
    {
        // The plain pair in a fresh state: the stateful table's shift is closed by the flush call.
        desc->close(h);
        h = desc->init(desc, name.c_str(), nullptr);
        if (h == FAILED || h == nullptr) {
            r.opened = false;
            desc->close(back);
            return r;
        }
        bytes units = units_to_bytes(text);
        bytes out(4 * text.size() + 64);
        const unsigned char *in = units.data();
        size_t inleft = units.size(), outleft = out.size();
        unsigned char *op = out.data();
        r.plain_rc = h->desc.exec(h, &in, &inleft, &op, &outleft);
        r.plain_flush_rc = h->desc.exec(h, nullptr, nullptr, &op, &outleft);
        r.plain_out.assign(out.data(), op);
    }
    {
        bytes out(2 * r.plain_out.size() + 16);
        const unsigned char *in = r.plain_out.data();
        size_t inleft = r.plain_out.size(), outleft = out.size();
        unsigned char *op = out.data();
        r.exec_to_rc = back->desc.exec(back, &in, &inleft, &op, &outleft);
        r.exec_to_out.assign(out.data(), op);
    }
    r.close_rc = desc->close(h);
    r.close_to_ucs_rc = desc->close(back);
    return r;
}

class Concurrency : public real_tables_test {};

TEST_F(Concurrency, ThreadsOpeningConvertingAndClosingSeeTheSingleThreadedResults) {
    temp_table_dir dir;
    scoped_env locpath("LOCPATH", dir.root());
    std::vector<std::string> names;
    std::vector<std::vector<uint16_t>> texts;
    std::mt19937 random(99);
    for (real_table &t : tables) {
        names.push_back(std::string("shared-") + t.iconv_name);
        dir.write_file(names.back(), t.table.image);
        // Round-trip characters in a fixed random order, with an unmappable Thai letter in between.
        std::vector<uint16_t> text;
        for (int i = 0; i < 300; ++i)
            text.push_back(i % 50 == 49 ? uint16_t{0x0E01} : t.round_trip[random() % t.round_trip.size()]);
        texts.push_back(text);
    }
    module_descriptor *desc = instantiate();
    ASSERT_NE(desc, nullptr);

    std::vector<cycle_result> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        expected.push_back(run_cycle(desc, names[i], texts[i]));
        ASSERT_TRUE(expected.back().opened && expected.back().opened_to_ucs) << names[i] << " does not open";
        ASSERT_EQ(expected.back().close_rc, 0) << names[i];
    }

    constexpr int WORKERS = 10, CYCLES = 40, NEW_TABLE_THREADS = 3, NEW_TABLES = 8, FAILING = 2;
    std::vector<std::vector<std::string>> problems(WORKERS + NEW_TABLE_THREADS + FAILING);
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w) {
        threads.emplace_back([&, w] {
            for (int c = 0; c < CYCLES; ++c) {
                size_t i = static_cast<size_t>(w + c) % names.size();
                cycle_result got = run_cycle(desc, names[i], texts[i]);
                if (!(got == expected[i]))
                    problems[w].push_back(names[i] + " cycle " + std::to_string(c) + ":\n  got      " + describe(got) +
                                          "\n  expected " + describe(expected[i]));
            }
        });
    }
    // New files enter the table cache while the workers walk it. Each is a copy of a shared
    // table under a new name, so it must convert exactly as that table does.
    for (int n = 0; n < NEW_TABLE_THREADS; ++n) {
        threads.emplace_back([&, n] {
            for (int k = 0; k < NEW_TABLES; ++k) {
                size_t i = static_cast<size_t>(n + k) % names.size();
                std::string name = "new-" + std::to_string(n) + "-" + std::to_string(k);
                dir.write_file(name, tables[i].table.image);
                cycle_result got = run_cycle(desc, name, texts[i]);
                if (!(got == expected[i]))
                    problems[WORKERS + n].push_back(name + " (a copy of " + names[i] + "):\n  got      " +
                                                    describe(got) + "\n  expected " + describe(expected[i]));
            }
        });
    }
    // Failed opens write the shared descriptor's error too.
    for (int f = 0; f < FAILING; ++f) {
        threads.emplace_back([&, f] {
            for (int k = 0; k < 50; ++k) {
                errno = 0;
                converter_handle *h = desc->init(desc, "no-such-table", nullptr);
                if (h != FAILED || errno == 0)
                    problems[WORKERS + NEW_TABLE_THREADS + f].push_back(
                        "an open of a missing table did not fail "
                        "with an error number");
                if (h != FAILED && h != nullptr) desc->close(h);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (const auto &list : problems) {
        for (size_t p = 0; p < list.size() && p < 3; ++p) ADD_FAILURE() << list[p];
        if (list.size() > 3) ADD_FAILURE() << "... and " << list.size() - 3 << " more in that thread";
    }
}

}  // namespace
}  // namespace dadeze::testing
