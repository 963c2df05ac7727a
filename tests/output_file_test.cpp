#include "output_file.hpp"
#include "platform.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The names a reader could take for the output while the writer runs: all
// of them where the picture is made in an unnamed file; without reopening by
// descriptor (the portable build), all but the hidden private directory
// ".out.tga.XXXXXX" that holds the picture.
std::set<std::string> visible_names(const temp_dir& dir) {
    std::set<std::string> found = names(dir);
    if (platform::reopens_by_descriptor()) return found;
    std::erase_if(found, [](const std::string& name) { return name.rfind(".out.tga.", 0) == 0; });
    return found;
}

// A writer that puts `content` (or its first `stop_after` bytes) into the
// file, checking first that nothing new is visible in the directory while
// it writes, and then returns `error`.
content_writer writing(const bytes& content, const temp_dir& dir, const std::set<std::string>& before,
                       std::size_t stop_after = SIZE_MAX, int error = 0, bool stream = false) {
    return [&, content, stop_after, error, stream](int fd, const char* name, std::uint64_t& written) {
        EXPECT_EQ(name == nullptr, stream) << "a stream is written through its descriptor, a file may be opened";
        EXPECT_EQ(visible_names(dir), before) << "a name appeared before the content was complete";
        const std::size_t size = std::min(content.size(), stop_after);
        EXPECT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
        written += size;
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

// A path that ends in a slash names a folder, never a file in it: refused
// with EISDIR, and nothing is made.
TEST(WriteOutput, PathEndingInASlashIsAFolder) {
    temp_dir dir;
    std::filesystem::create_directory(dir.file("sub"));
    for (const char* path : {"sub/", "sub/.", "sub/.."}) {
        SCOPED_TRACE(path);
        const output_result result = write_output(dir.file(path), 3, {}, writing({1, 2, 3}, dir, {"sub"}));
        EXPECT_EQ(result.status, output_status::cannot_write);
        EXPECT_EQ(result.os_error, EISDIR);
        EXPECT_EQ(names(dir), std::set<std::string>{"sub"});
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
    }
}

// Where the caller saw no link at the output's name (refuse_links), a link
// found there, to a file or to nothing, is another program's doing: nothing
// is written through it, and the run says the output changed.
TEST(WriteOutput, LinkFoundWhereNoneMayBeIsAChange) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        temp_dir dir;
        std::filesystem::create_directory(dir.file("sub"));
        if (!dangling) write_file(dir.file("elsewhere"), {9});
        std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("sub/out.tga"));
        file_ref out(dir.file("sub/out.tga"));
        out.refuse_links = true;
        const output_result result = write_output(out, 3, {}, writing({1, 2, 3}, dir, names(dir)));
        EXPECT_EQ(result.status, output_status::cannot_write);
        EXPECT_TRUE(result.changed_meanwhile);
        EXPECT_EQ(std::filesystem::exists(dir.file("elsewhere")), !dangling);
        if (!dangling) {
            EXPECT_EQ(read_file(dir.file("elsewhere")), bytes{9});
        }
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("sub/out.tga")));
    }
}

// A writer that fails, or that stops short without saying so: the old file
// stays as it was and nothing else is left; a stream has what was written.
TEST(WriteOutput, FailedOrShortWriteChangesNothing) {
    struct failure {
        bool stream;
        std::size_t stop_after;
        int error;
        int reported;
    };
    const failure failures[] = {
        {false, 1000, EIO, EIO}, {false, 1000, 0, EIO}, {false, 0, ENOSPC, ENOSPC},
        {true, 1000, 0, EIO},    {true, 1000, EPIPE, EPIPE},
    };
    for (const failure f : failures) {
        SCOPED_TRACE(testing::Message() << (f.stream ? "stream" : "file") << ", " << f.stop_after << " bytes, error "
                                        << f.error);
        temp_dir dir;
        const std::string out = dir.file("out.tga");
        int reader = -1;
        if (f.stream) {
            ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
            reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else {
            write_file(out, {1, 2, 3});
        }
        const bytes content = pattern(5000);
        const output_result result =
            write_output(out, content.size(), {}, writing(content, dir, {"out.tga"}, f.stop_after, f.error, f.stream));
        EXPECT_EQ(result.status, output_status::cannot_write);
        EXPECT_EQ(result.os_error, f.reported);
        EXPECT_EQ(result.written, f.stop_after);
        EXPECT_EQ(result.kept, "");
        EXPECT_EQ(names(dir), std::set<std::string>{"out.tga"});
        if (f.stream) {
            bytes received(content.size() + 1);
            EXPECT_EQ(::read(reader, received.data(), received.size()), static_cast<ssize_t>(f.stop_after));
            ::close(reader);
        } else {
            EXPECT_EQ(read_file(out), (bytes{1, 2, 3}));
        }
    }
}

}  // namespace
