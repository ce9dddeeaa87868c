// Reading a child's standard output and error together, so that neither pipe
// can fill up and stall it.
#pragma once

#include <cerrno>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace crunchwell::test {

// One round of reading; a pipe that ends is closed and its descriptor set to
// -1. False once both have ended (or polling fails).
inline bool drain_pipes_once(int& out_fd, int& err_fd, std::string& out, std::string& err) {
    if (out_fd < 0 && err_fd < 0) return false;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return true;
}

} // namespace crunchwell::test
