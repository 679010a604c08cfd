// The client's system on Windows: Winsock 2, the C runtime's descriptors for
// pipes and files, and a console spoken to in UTF-16.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <io.h>

#include "utf8.h"

// Nothing to do. The C runtime keeps descriptors 0, 1 and 2 for the standard
// streams even when a handle is missing, and sockets are not descriptors, so
// neither the log nor the socket can take a standard stream's place.
void open_standard_streams() {}

// Nothing to do: Windows has no SIGPIPE.
void ignore_broken_pipes() {}

// The system's own words for an error code, on one line.
static std::string system_message(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && std::strchr("\r\n .", message.back())) message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Opened in text mode. FILE_FLAG_OPEN_REPARSE_POINT opens a link or any other
// reparse point itself, so that it is seen and refused.
FILE *open_log(const char *name, std::string &reason) {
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
static HANDLE console_output = nullptr;  // null when standard output is not a console
static DWORD console_output_mode = 0;    // as found
static HANDLE console_input = nullptr;   // null when standard input is not a console
static std::string console_tail;         // an unfinished UTF-8 sequence from the board
static bool console_input_ended = false;  // Ctrl-Z was typed

static void restore_console() {
    if (console_output) SetConsoleMode(console_output, console_output_mode);
}

// Ctrl-C, Ctrl-Break, closing the window, logging off: put the console back,
// then let the default ending happen.
static BOOL WINAPI on_console_event(DWORD) {
    restore_console();
    return FALSE;
}

void prepare_console() {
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

// Reads what is typed on the console (in its cooked mode, up to a line end)
// and appends it to `typed`. False when the console failed.
static bool read_console(HANDLE input, std::u16string &typed) {
    for (;;) {
        wchar_t buffer[1024];
        DWORD count = 0;
        SetLastError(0);
        if (ReadConsoleW(input, buffer, 1024, &count, nullptr) && count > 0) {
            typed.append(reinterpret_cast<const char16_t *>(buffer), count);
            return true;
        }
        // Ctrl-C cut the read short, and its handler is ending the process:
        // that is not the end of the input.
        if (GetLastError() != ERROR_OPERATION_ABORTED) return false;
        Sleep(100);
    }
}

// Reads one line from the console in its cooked mode (echo, editing,
// history), as UTF-8 without its line end. A Ctrl-Z ends the input; text
// typed before it on its line is still a line.
static bool read_console_line(std::string &line) {
    if (console_input_ended) return false;
    std::u16string typed;
    // At the end of the input, what was typed on its line is a last line.
    auto last_line = [&] {
        console_input_ended = true;
        line = utf16_to_utf8(typed);
        return !typed.empty();
    };
    for (;;) {
        if (!read_console(console_input, typed)) return last_line();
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

bool read_line(std::string &line) {
    if (console_input) return read_console_line(line);
    return static_cast<bool>(std::getline(std::cin, line));
}

// Writes to the C runtime's standard output descriptor, which keeps its text
// mode ("\n" goes out as "\r\n").
int write_stdout_once(const char *bytes, int count) { return _write(1, bytes, count); }

// Shows UTF-16 text on the console, all of it.
static void write_console(const std::u16string &text) {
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

bool show_on_console(const char *bytes, size_t count) {
    if (!console_output) return false;
    std::u16string text;
    utf8_to_utf16(console_tail, bytes, count, text);
    write_console(text);
    return true;
}

void end_output() {
    if (!console_output) return;
    std::u16string text;
    utf8_flush(console_tail, text);
    write_console(text);
}

// A console that the client got for itself (it was started from Explorer or a
// shortcut) closes with it. What was typed before the failure does not count
// as the Enter.
void keep_own_window_open() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, processes[2];  // the count comes back whatever the list holds
    if (!GetConsoleMode(input, &mode) || !GetConsoleMode(output, &mode) ||
        GetConsoleProcessList(processes, 2) != 1)
        return;
    FlushConsoleInputBuffer(input);
    const wchar_t prompt[] = L"Press Enter to close this window.";
    DWORD written;
    WriteConsoleW(output, prompt, sizeof prompt / sizeof *prompt - 1, &written, nullptr);
    std::u16string typed;
    while (typed.find_first_of(u"\r\n") == std::u16string::npos)
        if (!read_console(input, typed)) return;
}

int wait_readable(SOCKET socket_peer, long timeout_us) {
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(socket_peer, &reads);
    timeval timeout = {0, timeout_us};
    int ready = select(static_cast<int>(socket_peer + 1), &reads, nullptr, nullptr, &timeout);
    if (ready <= 0) return ready;
    return FD_ISSET(socket_peer, &reads) ? 1 : 0;
}

// FIONREAD tells what is waiting, so that the recv() never blocks.
int receive_waiting(SOCKET socket_peer, char *buffer, int size) {
    u_long waiting = 0;
    if (ioctlsocket(socket_peer, FIONREAD, &waiting) != 0) return -1;
    if (waiting == 0) return would_block;
    return recv(socket_peer, buffer, size, 0);
}

// getaddrinfo() returns the Winsock error code itself.
int resolver_error(int result) { return result; }
