#include "fallbacks.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// The calls that have rows in this build's table.
std::set<call> calls_with_rows() {
    std::set<call> calls;
    for (const fallback_row& row : fallback_rows()) calls.insert(row.on);
    return calls;
}

}  // namespace

// The table a test goes through row by row is the whole table: every row
// falls back, and every call has rows.
TEST(FallbackRows, AreTheWholeTable) {
    for (const fallback_row& row : fallback_rows()) EXPECT_TRUE(falls_back(row.on, row.error)) << row.why;
    const std::set<call> every = {call::open_unnamed, call::rename_noreplace, call::link,
                                  call::list_xattrs,  call::make_beside,      call::give_identity,
                                  call::rename_over,  call::lock_rewrite};
    EXPECT_EQ(calls_with_rows(), every);
}
