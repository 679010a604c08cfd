// The one place where Windows and POSIX differ.
//
// On Windows the client uses Winsock 2, Sleep and MinGW-w64's winpthreads as
// they are, and speaks to a console in UTF-16. On POSIX this header supplies
// stand-ins with the same meaning, so that the client reads the same on both:
// closesocket, WSAGetLastError (errno), WSAStartup/WSACleanup (nothing to do)
// and a millisecond Sleep.
//
// Also here, in a form for each: the standard streams and the log file opened
// safely, reading a line, showing the board's bytes, and receiving without
// waiting.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

// What receive_waiting() returns when nothing is waiting.
const int would_block = -2;

#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <pthread.h>

#include <atomic>

#include "utf8.h"

// Nothing to do. The C runtime keeps descriptors 0, 1 and 2 for the standard
// streams even when a handle is missing, and sockets are not descriptors, so
// neither the log nor the socket can take a standard stream's place.
inline void open_standard_streams() {}

// Nothing to do: Windows has no SIGPIPE.
inline void ignore_broken_pipes() {}

// The system's own words for an error code, on one line.
inline std::string system_message(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && std::strchr("\r\n .", message.back())) message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Opens the log for writing, emptied, in text mode. Only an ordinary file is
// accepted (or made): a link or any other reparse point, a device or a pipe
// under that name is refused, and nothing is emptied before that is known.
// Returns null with the reason.
inline FILE *open_log(const char *name, std::string &reason) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION about;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &about)) {
        reason = "not a regular file";
    } else if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = "is a symbolic link";
    } else if (!SetEndOfFile(file)) {
        reason = system_message(GetLastError());
    } else {
        int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
        FILE *log = descriptor < 0 ? nullptr : _fdopen(descriptor, "wt");
        if (log) return log;
        reason = std::strerror(errno);
        if (descriptor >= 0) {
            _close(descriptor);
            return nullptr;
        }
    }
    CloseHandle(file);
    return nullptr;
}

// The console, when the standard streams are one. Its output mode is changed
// for the run (escape sequences rendered) and put back on every way out.
inline HANDLE console_output = nullptr;  // null when standard output is not a console
inline DWORD console_output_mode = 0;    // as found
inline HANDLE console_input = nullptr;   // null when standard input is not a console
inline std::string console_tail;         // an unfinished UTF-8 sequence from the board
inline bool console_input_ended = false;  // Ctrl-Z was typed

inline void restore_console() {
    if (console_output) SetConsoleMode(console_output, console_output_mode);
}

// Ctrl-C, Ctrl-Break, closing the window, logging off: put the console back,
// then let the default ending happen.
inline BOOL WINAPI on_console_event(DWORD) {
    restore_console();
    return FALSE;
}

inline void prepare_console() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (output && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
        console_output = output;
        console_output_mode = mode;
        SetConsoleCtrlHandler(on_console_event, TRUE);
        std::atexit(restore_console);
        // A legacy console refuses the mode: the run goes on without it.
        SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) console_input = input;
}

// Reads one line from the console in its cooked mode (echo, editing,
// history), as UTF-8 without its line end. A Ctrl-Z ends the input; text
// typed before it on its line is still a line.
inline bool read_console_line(std::string &line) {
    if (console_input_ended) return false;
    std::u16string typed;
    // At the end of the input, what was typed on its line is a last line.
    auto last_line = [&] {
        console_input_ended = true;
        line = utf16_to_utf8(typed);
        return !typed.empty();
    };
    for (;;) {
        wchar_t buffer[1024];
        DWORD count = 0;
        SetLastError(0);
        if (!ReadConsoleW(console_input, buffer, 1024, &count, nullptr) || count == 0) {
            // Ctrl-C cut the read short, and its handler is ending the
            // process: that is not the end of the input.
            if (GetLastError() == ERROR_OPERATION_ABORTED) {
                Sleep(100);
                continue;
            }
            return last_line();  // the console failed
        }
        typed.append(reinterpret_cast<const char16_t *>(buffer), count);
        size_t end_of_input = typed.find(u'\x1a');
        if (end_of_input != std::u16string::npos) {
            typed.resize(end_of_input);
            return last_line();
        }
        if (typed.back() == u'\n') {
            typed.pop_back();
            if (!typed.empty() && typed.back() == u'\r') typed.pop_back();
            line = utf16_to_utf8(typed);
            return true;
        }
    }
}

// One line from standard input, without its line end; false at its end.
inline bool read_line(std::string &line) {
    if (console_input) return read_console_line(line);
    return static_cast<bool>(std::getline(std::cin, line));
}

// Writes to the C runtime's standard output descriptor, which keeps its text
// mode ("\n" goes out as "\r\n").
inline int write_stdout_once(const char *bytes, int count) { return _write(1, bytes, count); }

// Shows UTF-16 text on the console, all of it.
inline void write_console(const std::u16string &text) {
    const wchar_t *rest = reinterpret_cast<const wchar_t *>(text.data());
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        DWORD chunk = left > 32768 ? 32768 : static_cast<DWORD>(left);
        if (!WriteConsoleW(console_output, rest, chunk, &written, nullptr) || written == 0) return;
        rest += written;
        left -= written;
    }
}

// Shows the board's bytes on a console as the UTF-8 text they are.
inline bool show_on_console(const char *bytes, size_t count) {
    if (!console_output) return false;
    std::u16string text;
    utf8_to_utf16(console_tail, bytes, count, text);
    write_console(text);
    return true;
}

// No more bytes will come: an unfinished sequence is shown as U+FFFD.
inline void end_output() {
    if (!console_output) return;
    std::u16string text;
    utf8_flush(console_tail, text);
    write_console(text);
}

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

// Receives what is already waiting, without blocking and without switching
// the socket (which the main thread sends on) to non-blocking mode. Returns
// as recv() does, or would_block.
inline int receive_waiting(SOCKET socket_peer, char *buffer, int size) {
    u_long waiting = 0;
    if (ioctlsocket(socket_peer, FIONREAD, &waiting) != 0) return -1;
    if (waiting == 0) return would_block;
    return recv(socket_peer, buffer, size, 0);
}

// getaddrinfo() returns the Winsock error code itself.
inline int resolver_error(int result) { return result; }

#else

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

inline void Sleep(unsigned milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A standard stream started closed is opened on the null device, before
// anything else is opened: otherwise the log or the socket would take its
// number, and the board's output would go into the log or back to the board.
inline void open_standard_streams() {
    for (int standard = 0; standard <= 2; ++standard)
        if (fcntl(standard, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number
}

// A write to a socket the device has closed, or to a closed standard output,
// must fail with EPIPE rather than end the process.
inline void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

// Opens the log for writing, emptied. Only a regular file is accepted (or
// made): the name is not followed if it is a symbolic link, opening never
// waits (on a FIFO, say), and nothing is emptied before the file is known to
// be regular. Returns null with the reason.
inline FILE *open_log(const char *name, std::string &reason) {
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
inline void prepare_console() {}

// One line from standard input, without its newline; false at its end.
inline bool read_line(std::string &line) { return static_cast<bool>(std::getline(std::cin, line)); }

inline int write_stdout_once(const char *bytes, int count) {
    return static_cast<int>(write(1, bytes, static_cast<size_t>(count)));
}
inline bool show_on_console(const char *, size_t) { return false; }
inline void end_output() {}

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

// Receives what is already waiting, without blocking. Returns as recv()
// does, or would_block.
inline int receive_waiting(SOCKET socket_peer, char *buffer, int size) {
    int count = static_cast<int>(recv(socket_peer, buffer, static_cast<size_t>(size), MSG_DONTWAIT));
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? would_block : count;
}

// The resolver's own code, or errno where it says the system failed.
inline int resolver_error(int result) { return result == EAI_SYSTEM ? errno : result; }

#endif

// Shows the board's bytes: on a console as text, elsewhere all of them as
// they are, however many writes it takes. If standard output has failed, the
// rest is lost silently.
inline void write_output(const char *bytes, size_t count) {
    if (show_on_console(bytes, count)) return;
    while (count > 0) {
        int chunk = count > 1 << 30 ? 1 << 30 : static_cast<int>(count);
        int written = write_stdout_once(bytes, chunk);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN) Sleep(1);  // a non-blocking output: wait for room
            continue;
        }
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}
