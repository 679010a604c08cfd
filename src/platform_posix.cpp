// The client's system on POSIX: descriptors, poll() and a terminal that shows
// the board's bytes as they are.
#include "platform.h"

#include <csignal>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

// A standard stream started closed is opened on the null device, before
// anything else is opened: otherwise the log or the socket would take its
// number, and the board's output would go into the log or back to the board.
void open_standard_streams() {
    for (int standard = 0; standard <= 2; ++standard)
        if (fcntl(standard, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

// The name is not followed if it is a symbolic link, and O_NONBLOCK keeps a
// FIFO from holding the open.
FILE *open_log(const char *name, std::string &reason) {
    int descriptor = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        // ELOOP: the name is a link; ENXIO: a FIFO or socket nobody reads.
        reason = errno == ELOOP ? "is a symbolic link"
                 : errno == ENXIO ? "not a regular file"
                                  : std::strerror(errno);
        return nullptr;
    }
    struct stat about;
    FILE *log = nullptr;
    if (fstat(descriptor, &about) != 0 || !S_ISREG(about.st_mode))
        reason = "not a regular file";
    else if (ftruncate(descriptor, 0) != 0 || !(log = fdopen(descriptor, "w")))
        reason = std::strerror(errno);
    if (!log) close(descriptor);
    return log;
}

// Nothing to prepare: a terminal shows the bytes as they are.
void prepare_console() {}

bool read_line(std::string &line) { return static_cast<bool>(std::getline(std::cin, line)); }

bool show_on_console(const char *, size_t) { return false; }

int write_stdout_once(const char *bytes, int count) {
    return static_cast<int>(write(1, bytes, static_cast<size_t>(count)));
}

void end_output() {}

// A terminal's window outlives the programs run in it.
void keep_own_window_open() {}

// poll() rather than select(): it has no FD_SETSIZE limit on the descriptor.
int wait_readable(SOCKET socket_peer, long timeout_us) {
    pollfd watched = {socket_peer, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(timeout_us / 1000));
    if (ready <= 0) return ready;
    if (watched.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int receive_waiting(SOCKET socket_peer, char *buffer, int size) {
    int count = static_cast<int>(recv(socket_peer, buffer, static_cast<size_t>(size), MSG_DONTWAIT));
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? would_block : count;
}

int resolver_error(int result) { return result == EAI_SYSTEM ? errno : result; }
