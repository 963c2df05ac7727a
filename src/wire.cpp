#include "wire.hpp"

#include <unistd.h>

#include <cerrno>

bool read_exactly(int fd, void* data, std::size_t size, give_up_check give_up) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR && (give_up == nullptr || !give_up())) continue;
        if (got == 0) errno = 0;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, at, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool send_number(int fd, std::uint64_t number) { return write_exactly(fd, &number, sizeof number); }

bool receive_number(int fd, std::uint64_t& number) { return read_exactly(fd, &number, sizeof number); }

bool send_message(int fd, const std::string& message) {
    const std::uint64_t length = message.size() < longest_message ? message.size() : longest_message;
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(message, 0, length);
    return write_exactly(fd, frame.data(), frame.size());
}

bool receive_message(int fd, std::string& message, give_up_check give_up) {
    std::uint64_t length = 0;
    if (!read_exactly(fd, &length, sizeof length, give_up) || length > longest_message) return false;
    message.resize(length);
    return read_exactly(fd, message.data(), length, give_up);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
