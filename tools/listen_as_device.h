// Listens where the board would: a TCP socket bound to an IPv4 address and
// port (by default the ones the client is built with). Shared by the
// simulated device, the tests' fake device and the benchmark's driver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

// Returns the listening socket, or -1 with errno set.
inline int listen_as_device(const char *address = DEVICE_ADDRESS, const char *port = DEVICE_PORT) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        listen(listener, 1) != 0) {
        int failure = errno;
        close(listener);
        errno = failure;
        return -1;
    }
    return listener;
}
