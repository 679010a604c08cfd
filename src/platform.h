// What the client asks of its system. platform_posix.cpp and
// platform_windows.cpp each implement all of it; the build compiles the one
// for its target.
//
// The client is written with Winsock's names (SOCKET, INVALID_SOCKET,
// WSAStartup, WSACleanup, WSAGetLastError, closesocket) and Win32's Sleep. The
// system's header below supplies them: Windows' own declarations, or POSIX
// stand-ins with the same meaning.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include "platform_windows.h"
#else
#include "platform_posix.h"
#endif

// Call first, before anything is opened: a standard stream the process was
// started without is opened on the null device (POSIX), so that neither the
// log nor the socket can take its place. Never fails.
void open_standard_streams();

// A write to a socket the device has closed, or to a closed standard output,
// fails with an error instead of ending the process.
void ignore_broken_pipes();

// Opens the log for writing, emptied. Only an ordinary file is accepted (or
// made): a link, a device, a pipe or a folder under that name is refused,
// opening never waits, and nothing is emptied before the file is known to be
// ordinary. Returns null with the reason in `reason`.
FILE *open_log(const char *name, std::string &reason);

// Sets up the console for the run when standard output is one (Windows:
// escape sequences rendered, and the modes put back on every way out). A
// console that refuses a mode is used without it.
void prepare_console();

// One line from standard input, as UTF-8 without its line end. Blocks until a
// line is complete. False at the end of the input or when reading fails; text
// typed on the last line before the end is still a line.
bool read_line(std::string &line);

// Shows the board's bytes as text when standard output is a console that needs
// them converted (Windows), and returns true; a character cut between calls is
// completed by the next. Returns false at once when the bytes should be
// written as they are. May block while the console is busy.
bool show_on_console(const char *bytes, size_t count);

// One write of at most `count` bytes to standard output: the count written,
// or -1 with errno set. Blocks while the output is full, unless it is
// non-blocking (EAGAIN).
int write_stdout_once(const char *bytes, int count);

// No more bytes will come: an unfinished character held back by
// show_on_console() is shown as U+FFFD.
void end_output();

// After a failure has been reported: when the client is the only program on
// its console window (Windows, started from Explorer or a shortcut), asks for
// Enter and waits for it, so that the window does not close before the report
// is read. Ctrl-C or closing the window ends the process meanwhile. Returns
// at once in every other case: a console shared with a shell, a pipe or file
// as standard input or output, POSIX.
void keep_own_window_open();

// Waits up to timeout_us for the socket to become readable; a hang-up or an
// error counts as readable, so that the following recv() reports it. Returns
// a positive value when readable, 0 on time-out, negative on failure (the
// reason in WSAGetLastError()).
int wait_readable(SOCKET socket_peer, long timeout_us);

// What receive_waiting() returns when nothing is waiting.
const int would_block = -2;

// Receives what is already waiting, never blocking, and without switching the
// socket (which the other thread sends on) to non-blocking mode. Returns as
// recv() does, or would_block.
int receive_waiting(SOCKET socket_peer, char *buffer, int size);

// The code to report for a failed getaddrinfo(): its own, or the system's
// error where it says that the system failed.
int resolver_error(int result);
