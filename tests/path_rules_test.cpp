#include "path_rules.hpp"

#include <gtest/gtest.h>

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
