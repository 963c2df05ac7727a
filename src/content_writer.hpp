#pragma once

#include <cstdint>
#include <functional>

// Writes the whole content to the open file `fd`. `name` is a path that
// reaches the same open file, for writers that can only open a path; it is
// null when `fd` is a stream (a FIFO or a device), which must be written
// through `fd`. The working directory may have been changed for `name`: a
// writer must not rely on it otherwise. Returns 0, or an errno value. For a
// stream, adds to `written` the bytes that reached it.
using content_writer = std::function<int(int fd, const char* name, std::uint64_t& written)>;
