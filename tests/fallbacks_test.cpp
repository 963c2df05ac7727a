#include "fallbacks.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The calls that have rows in this build's table.
std::set<call> calls_with_rows() {
    std::set<call> calls;
    for (const fallback_row& row : fallback_rows()) calls.insert(row.on);
    return calls;
}

}  // namespace

// The table a test goes through row by row is this build's: every row
// falls back, and only the calls the build makes have rows. The portable
// build makes no unnamed file, no kernel copy, no rename with flags, reads
// no extended attributes and never renames over an old file; both lock a
// file they rewrite in place.
TEST(FallbackRows, AreThoseOfTheCallsThisBuildMakes) {
    for (const fallback_row& row : fallback_rows()) {
        EXPECT_TRUE(falls_back(row.on, row.error)) << row.why;
        EXPECT_TRUE(platform::build_has(row.on)) << row.why;
    }
    const std::set<call> every = {call::open_unnamed, call::rename_noreplace, call::link,
                                  call::list_xattrs,  call::make_beside,      call::give_identity,
                                  call::rename_over,  call::lock_rewrite};
    const std::set<call> portable = {call::link, call::make_beside, call::lock_rewrite};
    EXPECT_EQ(calls_with_rows(), std::string(platform::build_name) == "portable" ? portable : every);
}
