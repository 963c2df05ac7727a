#include "progress.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::seconds;

// The time left comes from the pictures worked on: those that --update
// skipped took no time and say nothing of the rate.
TEST(ProgressText, TimeLeftFromPicturesWorkedOn) {
    struct row {
        std::size_t done, total, failed, skipped;
        seconds elapsed;
        const char* text;
    };
    const row rows[] = {
        {10, 20, 0, 0, seconds(10), "10/20 done, 0 failed, 0:10 left"},
        {10, 20, 1, 9, seconds(1), "10/20 done, 1 failed, 0:10 left"},  // one worked on, in a second
        {10, 20, 0, 10, seconds(1), "10/20 done, 0 failed"},             // none worked on yet: no estimate
        {20, 20, 0, 5, seconds(9), "20/20 done, 0 failed"},
    };
    for (const row& r : rows)
        EXPECT_EQ(progress_text(r.done, r.total, r.failed, r.skipped, r.elapsed), r.text) << r.text;
}

}  // namespace
