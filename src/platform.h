// The one place where Windows and POSIX differ.
//
// On Windows the client uses Winsock 2, Sleep and MinGW-w64's winpthreads as
// they are. On POSIX this header supplies stand-ins with the same meaning, so
// that the client reads the same on both: closesocket, WSAGetLastError (errno),
// WSAStartup/WSACleanup (nothing to do) and a millisecond Sleep.
#pragma once

#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <pthread.h>

// Writes straight to the C runtime's standard output descriptor, which keeps
// its text mode ("\n" goes out as "\r\n").
inline int write_stdout(const char *bytes, int count) { return _write(1, bytes, count); }

// Nothing to do: Windows has no SIGPIPE.
inline void ignore_broken_pipes() {}

// Waits up to timeout_us for the socket to become readable.
// Returns a negative value on failure, 0 on time-out, positive when readable.
inline int wait_readable(SOCKET socket_peer, long timeout_us) {
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(socket_peer, &reads);
    timeval timeout = {0, timeout_us};
    int ready = select(static_cast<int>(socket_peer + 1), &reads, nullptr, nullptr, &timeout);
    if (ready <= 0) return ready;
    return FD_ISSET(socket_peer, &reads) ? 1 : 0;
}

#else

#include <cerrno>
#include <csignal>
#include <ctime>

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

inline int write_stdout(const char *bytes, int count) {
    return static_cast<int>(write(1, bytes, static_cast<size_t>(count)));
}

typedef int SOCKET;
const SOCKET INVALID_SOCKET = -1;

struct WSADATA {};
inline unsigned short MAKEWORD(unsigned char low, unsigned char high) {
    return static_cast<unsigned short>(low | (high << 8));
}
inline int WSAStartup(unsigned short, WSADATA *) { return 0; }
inline int WSACleanup() { return 0; }
inline int WSAGetLastError() { return errno; }
inline int closesocket(SOCKET socket_peer) { return close(socket_peer); }

inline void Sleep(unsigned milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A write to a socket the device has closed, or to a closed standard output,
// must fail with EPIPE rather than end the process.
inline void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

// Same contract as the Windows select() form, but poll() has no FD_SETSIZE
// limit on the handle. Hang-up and error count as readable, as with select(),
// so that the following recv() reports them.
inline int wait_readable(SOCKET socket_peer, long timeout_us) {
    pollfd watched = {socket_peer, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(timeout_us / 1000));
    if (ready <= 0) return ready;
    if (watched.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

#endif
