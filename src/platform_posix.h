// POSIX: the Winsock and Win32 names the client uses, as stand-ins with the
// same meaning. They stay inline here rather than in platform_posix.cpp: each
// is another name for a POSIX call or value, not code of its own, and so the
// client reads the same on both systems, with nothing of ours between it and
// the system. WSAGetLastError() reads errno as the failed call left it.
#pragma once

#include <cerrno>
#include <ctime>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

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

// Sleeps the whole time, even when a signal interrupts it.
inline void Sleep(unsigned milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
