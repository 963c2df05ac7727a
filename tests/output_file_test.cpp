#include "output_file.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>

namespace {

std::set<std::string> names(const temp_dir& dir) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) found.insert(entry.path().filename());
    return found;
}

// A writer that puts `content` into the file, checking first that nothing
// new is visible in the directory while it writes.
content_writer writing(const bytes& content, const temp_dir& dir, const std::set<std::string>& before,
                       std::size_t stop_after = SIZE_MAX, int error = 0) {
    return [&, content, stop_after, error](int fd, const char* name, std::uint64_t&) {
        EXPECT_NE(name, nullptr);
        EXPECT_EQ(names(dir), before) << "a name appeared before the content was complete";
        const std::size_t size = std::min(content.size(), stop_after);
        EXPECT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
        return error;
    };
}

TEST(WriteOutput, NewFileAppearsOnlyWhenComplete) {
    temp_dir dir;
    const bytes content = pattern(5000);
    const output_result result = write_output(dir.file("out.tga"), content.size(), {}, writing(content, dir, {}));
    ASSERT_EQ(result.status, output_status::ok);
    EXPECT_EQ(read_file(dir.file("out.tga")), content);
    EXPECT_EQ(names(dir), std::set<std::string>{"out.tga"});
}

TEST(WriteOutput, ReplacedFileChangesOnlyWhenComplete) {
    temp_dir dir;
    write_file(dir.file("out.tga"), {1, 2, 3});
    const bytes content = pattern(5000);
    ASSERT_EQ(write_output(dir.file("out.tga"), content.size(), {}, writing(content, dir, {"out.tga"})).status,
              output_status::ok);
    EXPECT_EQ(read_file(dir.file("out.tga")), content);
    EXPECT_EQ(names(dir), std::set<std::string>{"out.tga"});
}

// A writer that fails, or that stops short without saying so: the old file
// stays as it was and nothing else is left.
TEST(WriteOutput, FailedOrShortWriteChangesNothing) {
    struct failure {
        std::size_t stop_after;
        int error;
        int reported;
    };
    for (const failure f : {failure{1000, EIO, EIO}, failure{1000, 0, EIO}, failure{0, ENOSPC, ENOSPC}}) {
        temp_dir dir;
        write_file(dir.file("out.tga"), {1, 2, 3});
        const bytes content = pattern(5000);
        const output_result result = write_output(dir.file("out.tga"), content.size(), {},
                                                  writing(content, dir, {"out.tga"}, f.stop_after, f.error));
        EXPECT_EQ(result.status, output_status::cannot_write);
        EXPECT_EQ(result.os_error, f.reported);
        EXPECT_EQ(result.written, f.stop_after);
        EXPECT_EQ(result.expected, content.size());
        EXPECT_EQ(read_file(dir.file("out.tga")), (bytes{1, 2, 3}));
        EXPECT_EQ(names(dir), std::set<std::string>{"out.tga"});
    }
}

}  // namespace
