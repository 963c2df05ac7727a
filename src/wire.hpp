#pragma once

// The wire between kelvane-folder's processes: numbers and framed messages
// (a length, then that many bytes) over pipes. Nothing here knows what the
// bytes mean.

#include "file_util.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// The longest message the wire carries.
constexpr std::uint64_t longest_message = 1 << 20;

// A number (an index of a task).
bool send_number(int fd, std::uint64_t number);
bool receive_number(int fd, std::uint64_t& number);

// A message of at most longest_message bytes; a longer one is cut. It is
// sent by one write: a reader never sees part of a message shorter than
// PIPE_BUF, whatever happens to the writer.
bool send_message(int fd, const std::string& message);
// False at the end of the pipe or on an error (errno says which; 0 at the
// end); `give_up` as for read_in_full (file_util.hpp).
bool receive_message(int fd, std::string& message, give_up_check give_up = nullptr);

// Closes `fd` unless it is -1, and sets it to -1.
void close_fd(int& fd);
