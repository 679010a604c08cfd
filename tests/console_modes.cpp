// console-modes REPORT PROGRAM [ARG...]
//
// Runs PROGRAM in this process's console, with this process's standard
// handles, and watches the console's modes while it runs. Before starting it,
// the output mode is set to a known one without virtual terminal processing:
// processed output and wrap at end of line, which is Wine 8's default anyway
// (a Windows console may start with virtual terminal processing on).
// Writes to the file REPORT, one "name value" a line:
//   output_default  the output mode found at start
//   output_before   the output mode PROGRAM starts with
//   input_before    the input mode PROGRAM starts with
//   vt_seen         1 when virtual terminal processing was seen on while it ran
//   output_after    the output mode once it has ended
//   input_after     the input mode once it has ended
//   exit            its exit code
// Ctrl-C and Ctrl-Break do not end this process; PROGRAM gets them as usual.
// The exit code is PROGRAM's, or 255 when it could not be run.
#include <windows.h>

#include <cstdio>
#include <string>

#include "windows_command_line.h"

static BOOL WINAPI stay(DWORD) { return TRUE; }

int wmain(int argc, wchar_t **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: console-modes REPORT PROGRAM [ARG...]\n");
        return 255;
    }
    FILE *report = _wfopen(argv[1], L"w");
    if (!report) return 255;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(output, &mode) || !GetConsoleMode(input, &mode)) {
        std::fprintf(report, "error not a console\n");
        return 255;
    }
    // Not SetConsoleCtrlHandler(NULL, TRUE): PROGRAM would inherit that.
    SetConsoleCtrlHandler(stay, TRUE);

    GetConsoleMode(output, &mode);
    std::fprintf(report, "output_default %lu\n", mode);
    SetConsoleMode(output, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
    GetConsoleMode(output, &mode);
    std::fprintf(report, "output_before %lu\n", mode);
    GetConsoleMode(input, &mode);
    std::fprintf(report, "input_before %lu\n", mode);
    std::fflush(report);

    std::wstring command = command_line(argc, argv, 2);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        std::fprintf(report, "error CreateProcess %lu\n", GetLastError());
        return 255;
    }
    bool vt_seen = false;
    while (WaitForSingleObject(child.hProcess, 10) == WAIT_TIMEOUT)
        if (GetConsoleMode(output, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
            vt_seen = true;
    DWORD code = 255;
    GetExitCodeProcess(child.hProcess, &code);

    std::fprintf(report, "vt_seen %d\n", vt_seen ? 1 : 0);
    GetConsoleMode(output, &mode);
    std::fprintf(report, "output_after %lu\n", mode);
    GetConsoleMode(input, &mode);
    std::fprintf(report, "input_after %lu\n", mode);
    std::fprintf(report, "exit %lu\n", code);
    std::fclose(report);
    return static_cast<int>(code);
}
