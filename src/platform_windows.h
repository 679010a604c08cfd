// Windows: Winsock 2 and Sleep are the system's own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
