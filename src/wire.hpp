#pragma once

// The wire between kelvane-folder's processes: whole reads and writes over
// pipes, and framed messages (a length, then that many bytes). Nothing here
// knows what the bytes mean.

#include <cstddef>
#include <cstdint>
#include <string>

// Whether a read interrupted by a signal gives up (returning false with
// errno EINTR) rather than going on; none: it goes on.
using give_up_check = bool (*)();

// Read or write all `size` bytes, going on after a signal. False at the
// end of the pipe or on an error (errno says which; 0 at the end).
bool read_exactly(int fd, void* data, std::size_t size, give_up_check give_up = nullptr);
bool write_exactly(int fd, const void* data, std::size_t size);

// The longest message the wire carries.
constexpr std::uint64_t longest_message = 1 << 20;

// A number (an index of a task).
bool send_number(int fd, std::uint64_t number);
bool receive_number(int fd, std::uint64_t& number);

// A message of at most longest_message bytes; a longer one is cut. It is
// sent by one write: a reader never sees part of a message shorter than
// PIPE_BUF, whatever happens to the writer.
bool send_message(int fd, const std::string& message);
bool receive_message(int fd, std::string& message, give_up_check give_up = nullptr);

// Closes `fd` unless it is -1, and sets it to -1.
void close_fd(int& fd);
