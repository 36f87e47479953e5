// A test fixture holding the real tables of every type (built once per suite from the system
// iconv), for tests that run the invariants or many threads on them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/conversion_invariants.h"

namespace dadeze::testing {

class real_tables_test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        ready = build_real_tables(tables, &error);
        if (!ready) build_error = error;
    }
    void SetUp() override { ASSERT_TRUE(ready) << "cannot build the real tables: " << build_error; }

    static inline real_table tables[REAL_TABLE_COUNT];
    static inline bool ready = false;
    static inline std::string build_error;
};

}  // namespace dadeze::testing
