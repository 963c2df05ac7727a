#include "path_rules.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

// The kernel's rule on opening an existing file in a sticky directory as a
// program does that writes it (with O_CREAT), case by case.
TEST(MayOpenExisting, StickyDirectoryRule) {
    constexpr uid_t owner = 1000, user = 2000, other = 3000;
    struct row {
        mode_t dir_mode;
        mode_t file_type;
        uid_t file_owner;
        int level;
        bool allowed;
        const char* why;
    };
    const row rows[] = {
        {0777, S_IFREG, other, 2, true, "a directory without the sticky bit"},
        {01777, S_IFREG, owner, 2, true, "the directory owner's file"},
        {01777, S_IFREG, user, 2, true, "the user's own file"},
        {01777, S_IFREG, other, 0, true, "protection off"},
        {01777, S_IFREG, other, 1, false, "another user's file where everybody may write"},
        {01777, S_IFIFO, other, 1, false, "another user's FIFO where everybody may write"},
        {01757, S_IFREG, other, 1, false, "everybody but the group may write"},
        {01775, S_IFREG, other, 1, true, "only the group may write, at level 1"},
        {01775, S_IFREG, other, 2, false, "only the group may write, at level 2"},
        {01775, S_IFIFO, other, 2, false, "a FIFO where only the group may write, at level 2"},
        {01755, S_IFREG, other, 2, true, "only the directory owner may write"},
        {01777, S_IFCHR, other, 2, true, "a device: the rule is for FIFOs and regular files"},
        {01777, S_IFDIR, other, 2, true, "a directory: the rule is for FIFOs and regular files"},
    };
    for (const row& r : rows) {
        struct stat dir {};
        dir.st_mode = S_IFDIR | r.dir_mode;
        dir.st_uid = owner;
        struct stat file {};
        file.st_mode = r.file_type | 0666;
        file.st_uid = r.file_owner;
        EXPECT_EQ(may_open_existing(dir, file, user, r.level), r.allowed) << r.why;
    }
}

}  // namespace

namespace {

struct looked {
    int error;           // what follow_links answered
    std::string at;      // the name it ended at, when it answered 0
    int kernel;          // what the kernel answered to open(O_WRONLY | O_CREAT)
};

// Follows the link `link` in `dir` by hand, and has the kernel open it as a
// program opens a file to write it, without changing anything: a file
// `made` that the kernel creates is removed again.
looked follow_and_open(const temp_dir& dir, const std::string& link, const std::string& made) {
    looked result{};
    place at;
    result.error = open_place(dir.file(link), at);
    if (result.error == 0) result.error = follow_links(at);
    if (result.error == 0) result.at = at.name;
    const bool existed = std::filesystem::exists(dir.file(made));
    const int fd = ::open(dir.file(link).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    result.kernel = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 && !existed) std::filesystem::remove(dir.file(made));
    return result;
}

}  // namespace

// Links followed by hand stop where the kernel stops: a chain of 40 links
// is followed to its end, a 41st is one too many. Dangling or not.
TEST(FollowLinks, StopsAtTheKernelsCount) {
    struct row {
        int links;
        bool target_exists;
        int expected;
    };
    const row rows[] = {{40, true, 0}, {40, false, 0}, {41, true, ELOOP}, {41, false, ELOOP}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.links << " links, " << (r.target_exists ? "to a file" : "dangling"));
        temp_dir dir;
        const auto link = [](int n) { return std::to_string(n) + ".link"; };
        for (int n = 0; n < r.links; ++n) {
            const std::string to = n + 1 < r.links ? link(n + 1) : "target";
            ASSERT_EQ(::symlink(to.c_str(), dir.file(link(n)).c_str()), 0);
        }
        if (r.target_exists) write_file(dir.file("target"), {1});
        const looked l = follow_and_open(dir, link(0), "target");
        EXPECT_EQ(l.kernel, r.expected);
        EXPECT_EQ(l.error, r.expected);
        if (r.expected == 0) {
            EXPECT_EQ(l.at, "target");
        }
    }
}

// A link whose target ends in "/", "." or ".." names a directory, which
// the kernel refuses to open for writing: so does following it by hand,
// whether that directory exists or not.
TEST(FollowLinks, TargetThatNamesADirectoryIsRefused) {
    for (const char* target : {"sub/", ".", "..", "sub/.", "sub/..", "missing/", "/"}) {
        SCOPED_TRACE(target);
        temp_dir dir;
        std::filesystem::create_directory(dir.file("sub"));
        ASSERT_EQ(::symlink(target, dir.file("out").c_str()), 0);
        const looked l = follow_and_open(dir, "out", "missing");
        EXPECT_EQ(l.kernel, EISDIR);
        EXPECT_EQ(l.error, EISDIR);
    }
}
