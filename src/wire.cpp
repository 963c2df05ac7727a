/*
 * Sends fixed 8-byte numbers and length-prefixed messages in the host's byte order, so both ends
 * must share it. The helpers leave the failure's reason in errno.
 */
#include "wire.hpp"

#include <unistd.h>

#include <cerrno>

namespace {

// False at the end of the pipe or on an error (errno says which; 0 at the end).
bool read_exactly(int fd, void* data, std::size_t size, give_up_check give_up = nullptr) {
    std::size_t got = 0;
    // A short read without error is the end of the pipe: false, errno 0.
    errno = read_in_full(fd, data, size, got, give_up);
    return errno == 0 && got == size;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
    errno = write_in_full(fd, data, size);
    return errno == 0;
}

}  // namespace

bool send_number(int fd, std::uint64_t number) { return write_exactly(fd, &number, sizeof number); }

bool receive_number(int fd, std::uint64_t& number) { return read_exactly(fd, &number, sizeof number); }

bool send_message(int fd, const std::string& message) {
    // Caps at 1048576 bytes: a 2 MiB message sends only its first half.
    const std::uint64_t length = message.size() < longest_message ? message.size() : longest_message;
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(message, 0, length);
    return write_exactly(fd, frame.data(), frame.size());
}

bool receive_message(int fd, std::string& message, give_up_check give_up) {
    std::uint64_t length = 0;
    // An oversized length is refused before resize, so a bad frame cannot allocate.
    if (!read_exactly(fd, &length, sizeof length, give_up) || length > longest_message) return false;
    message.resize(length);
    return read_exactly(fd, message.data(), length, give_up);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
