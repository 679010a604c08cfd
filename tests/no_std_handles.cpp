// no-std-handles PROGRAM [ARG...]
//
// Runs PROGRAM the way Windows starts a program without standard streams (a
// service, or a program with no console, starting it): no console, and
// GetStdHandle gives null for input, output and error. Exits with PROGRAM's
// exit code, or 255 when it could not be run.
#include <windows.h>

#include <cstdio>

#include "windows_command_line.h"

int wmain(int argc, wchar_t **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: no-std-handles PROGRAM [ARG...]\n");
        return 255;
    }
    std::wstring command = command_line(argc, argv, 1);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // and all three null
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &child)) {
        std::fprintf(stderr, "no-std-handles: CreateProcess failed (%lu)\n", GetLastError());
        return 255;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(child.hProcess, &code);
    return static_cast<int>(code);
}
