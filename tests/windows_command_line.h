// The command line CreateProcess takes to run argv[first], argv[first + 1]...
// as they were given: each quoted.
#pragma once

#include <string>

inline std::wstring command_line(int argc, wchar_t **argv, int first) {
    std::wstring command;
    for (int i = first; i < argc; ++i) {
        if (i > first) command += L' ';
        command += L'"';
        for (const wchar_t *c = argv[i]; *c; ++c) {
            if (*c == L'"') command += L'\\';
            command += *c;
        }
        command += L'"';
    }
    return command;
}
