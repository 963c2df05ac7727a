#include "cleanup.hpp"
#include "file_util.hpp"
#include "landing.hpp"
#include "path_rules.hpp"
#include "staging.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sets or clears the append-only flag of the folder `path`: entries can
// then be added to it but not removed. Returns 0 or the errno value.
int set_append_only(const std::string& path, bool on) {
    const descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return errno;
    int flags = 0;
    if (::ioctl(dir.fd, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ::ioctl(dir.fd, FS_IOC_SETFLAGS, &flags) != 0 ? errno : 0;
}

// Clears the flag again when it ends, where it was set: before the
// staging's own names are removed, and before the folder is.
struct append_only_set {
    std::string path;
    bool set = false;
    ~append_only_set() {
        if (set) set_append_only(path, false);
    }
};

// The names in `path` that start with `prefix`.
std::vector<std::string> names_starting(const std::string& path, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// The visible copy "NAME.XXXXXX" that a rewrite in place stands behind is
// given to the picture first and tracked after: when the registry of
// temporary names is full, the copy is removed again at once. Where that
// removal fails (an append-only folder), the copy is listed as left, with
// the reason, for the run's message; where it succeeds, nothing is listed
// and nothing stays.
TEST(Landing, UntrackedCopyIsRemovedOrListed) {
    struct row {
        bool append_only;
        const char* why;
    };
    const row rows[] = {
        {false, "removed: nothing listed, nothing stays"},
        {true, "append-only folder: the copy stays, and is listed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        temp_dir dir;
        temp_dir fillers;
        const std::string old_path = dir.file("old");
        write_file(old_path, {1, 2, 3});
        const descriptor old_fd(::open(old_path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(old_fd.fd, 0);
        struct stat old {};
        ASSERT_EQ(::fstat(old_fd.fd, &old), 0);
        place home;
        ASSERT_EQ(open_place(old_path, home), 0);
        const descriptor filler_dir(::open(fillers.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(filler_dir.fd, 0);

        {
            const cleanup_scope cleanup;
            staging s;
            ASSERT_EQ(make_staging(home, 0644, s), 0);
            // Whatever the staging took of the registry, the rest is taken
            // by names of no interest here, until it is full.
            std::vector<std::unique_ptr<temporary_name>> taken;
            for (int error = 0; error == 0;) {
                ASSERT_LT(taken.size(), 64U) << "the registry never filled";
                const std::string name = std::to_string(taken.size());
                write_file(fillers.file(name), {0});
                struct stat made {};
                ASSERT_EQ(::stat(fillers.file(name).c_str(), &made), 0);
                taken.push_back(std::make_unique<temporary_name>());
                const signals_held held;
                error = taken.back()->track(filler_dir.fd, name, made, false, "");
                ASSERT_TRUE(error == 0 || error == ENOMEM) << std::strerror(error);
            }
            append_only_set flag{dir.path.string()};
            if (r.append_only) {
                const int error = set_append_only(flag.path, true);
                if (error != 0) GTEST_SKIP() << "no append-only folder here: " << std::strerror(error);
                flag.set = true;
            }

            std::string kept;
            const write_result result = rewrite_behind_copy(s, home, old_fd.fd, old, 3, kept);
            EXPECT_EQ(result.error, ENOMEM);
            EXPECT_EQ(result.written, 0U);
            EXPECT_EQ(read_file(old_path), (bytes{1, 2, 3})) << "the old file is untouched";

            const std::vector<std::string> copies = names_starting(dir.path.string(), "old.");
            std::vector<std::string> listed;
            for (const left_name& l : cleanup.left()) {
                listed.push_back(l.path);
                if (r.append_only) {
                    EXPECT_EQ(l.error, EPERM) << l.path;
                }
            }
            if (r.append_only) {
                ASSERT_EQ(copies.size(), 1U) << "the copy that could not be removed";
                EXPECT_EQ(listed, std::vector<std::string>{home.shown_dir + copies[0]});
            } else {
                EXPECT_TRUE(copies.empty());
                EXPECT_TRUE(listed.empty());
            }
        }
    }
}

}  // namespace
