#include "cleanup.hpp"
#include "file_util.hpp"
#include "platform.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// A temporary name is removed only while it still leads to the file made:
// whatever another user has put under it since stays.
TEST(TemporaryName, RemovesOnlyWhatItMade) {
    enum class then { nothing, gone, swapped, kept, ended };
    struct row {
        then what;
        bool made_stays;  // whether a file remains under the name
        const char* why;
    };
    const row rows[] = {
        {then::nothing, false, "removed"},
        {then::gone, false, "already removed by another program: nothing to list"},
        {then::swapped, true, "another file renamed over it stays"},
        {then::kept, true, "kept: it became the output"},
        {then::ended, false, "removed when the handle ends"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const descriptor at(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(at.fd, 0);
        write_file(dir.file("made"), {1});
        struct stat made {};
        ASSERT_EQ(::stat(dir.file("made").c_str(), &made), 0);
        {
            const cleanup_scope cleanup;
            temporary_name name;
            {
                const signals_held held;
                ASSERT_EQ(name.track(at.fd, "made", made, false, "shown/"), 0);
            }
            EXPECT_STREQ(name.name(), "made");
            EXPECT_EQ(name.shown(), "shown/made");
            switch (r.what) {
            case then::nothing:
                EXPECT_EQ(name.remove(), 0);
                break;
            case then::gone:
                ASSERT_EQ(std::remove(dir.file("made").c_str()), 0);
                EXPECT_EQ(name.remove(), 0);
                break;
            case then::swapped:
                write_file(dir.file("theirs"), {2});
                ASSERT_EQ(std::rename(dir.file("theirs").c_str(), dir.file("made").c_str()), 0);
                EXPECT_EQ(name.remove(), 0);
                break;
            case then::kept:
                name.keep();
                break;
            case then::ended:
                break;
            }
            EXPECT_TRUE(cleanup.left().empty()) << r.why;
        }
        EXPECT_EQ(std::filesystem::exists(dir.file("made")), r.made_stays) << r.why;
        if (r.what == then::swapped) {
            EXPECT_EQ(read_file(dir.file("made")), bytes{2}) << r.why;
        }
    }
}

// A name whose look or removal fails is never taken for removed: the scope
// lists it, with the reason, for the run's message.
TEST(TemporaryName, ListsWhatItCouldNotRemove) {
    temp_dir dir;
    const descriptor at(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(at.fd, 0);
    std::filesystem::create_directory(dir.file("sub"));
    write_file(dir.file("sub/made"), {1});
    struct stat made {};
    ASSERT_EQ(::stat(dir.file("sub/made").c_str(), &made), 0);
    const cleanup_scope cleanup;
    temporary_name name;
    {
        const signals_held held;
        ASSERT_EQ(name.track(at.fd, "sub/made", made, false, "shown/"), 0);
    }
    // The look at "sub/made" now fails with ENOTDIR: nothing says it is gone.
    std::filesystem::rename(dir.file("sub"), dir.file("moved"));
    write_file(dir.file("sub"), {2});
    EXPECT_EQ(name.remove(), ENOTDIR);
    EXPECT_FALSE(name.tracked());
    ASSERT_EQ(cleanup.left().size(), 1U);
    EXPECT_EQ(cleanup.left()[0].path, "shown/sub/made");
    EXPECT_EQ(cleanup.left()[0].error, ENOTDIR);
}

// Each way a name is let go (removed, kept, or its handle ended) frees its
// entry in the registry that the signal handler reads: far more names than
// it holds are tracked, one after another.
TEST(TemporaryName, LettingGoFreesItsPlace) {
    enum class then { removed, kept, ended };
    const std::pair<then, const char*> ways[] = {{then::removed, "removed"}, {then::kept, "kept"},
                                                 {then::ended, "its handle ended"}};
    for (const auto& [what, how] : ways) {
        SCOPED_TRACE(how);
        temp_dir dir;
        const descriptor at(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(at.fd, 0);
        const cleanup_scope cleanup;
        for (int n = 0; n < 64; ++n) {
            const std::string made = std::to_string(n);
            write_file(dir.file(made), {1});
            struct stat identity {};
            ASSERT_EQ(::stat(dir.file(made).c_str(), &identity), 0);
            {
                temporary_name name;
                {
                    const signals_held held;
                    ASSERT_EQ(name.track(at.fd, made, identity, false, ""), 0) << "name " << n;
                }
                if (what == then::removed) {
                    EXPECT_EQ(name.remove(), 0);
                } else if (what == then::kept) {
                    name.keep();
                }
            }
            EXPECT_EQ(std::filesystem::exists(dir.file(made)), what == then::kept);
        }
    }
}

// The signal handler closes every descriptor but the tracked names' folders
// range by range: each range is closed whole, its first and last included,
// and nothing beside it.
TEST(CloseDescriptors, ClosesEachRangeWholeAndNothingElse) {
    const std::pair<unsigned, unsigned> ranges[] = {{101, 104}, {101, 101}, {100, 105}};
    for (const auto& [first, last] : ranges) {
        SCOPED_TRACE(testing::Message() << first << "-" << last);
        std::vector<int> opened;
        for (int fd = 99; fd <= 106; ++fd) {
            ASSERT_EQ(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, fd), fd);
            opened.push_back(fd);
        }
        platform::close_descriptors(first, last, 1024);
        for (const int fd : opened) {
            const bool in_range = fd >= static_cast<int>(first) && fd <= static_cast<int>(last);
            EXPECT_EQ(::fcntl(fd, F_GETFD) == -1, in_range) << "descriptor " << fd;
            ::close(fd);
        }
    }
}

}  // namespace
