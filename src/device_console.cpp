// device-console: a line terminal for a Jetson board on its TCP console port.
//
// Every line read from standard input goes to the board as raw bytes, without
// a terminator, at least line_pause_ms apart so that slow firmware keeps up.
// A second thread shows whatever the board sends as it arrives. A line that
// begins with "quit" is sent and then ends the run. A failure is reported once,
// on standard output and in JetsonErr.log, and the exit status is 1.

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

// Built-in settings. There is no run-time configuration: the device's address
// and port are fixed when the client is built (DEVICE_ADDRESS, DEVICE_PORT).
#ifndef DEVICE_ADDRESS
#define DEVICE_ADDRESS "192.168.55.1"
#endif
#ifndef DEVICE_PORT
#define DEVICE_PORT "53353"
#endif
static const char device_address[] = DEVICE_ADDRESS;
static const char device_port[] = DEVICE_PORT;
static const char log_file_name[] = "JetsonErr.log";
static const char quit_command[] = "quit";  // matched against a line's first four bytes
static const unsigned line_pause_ms = 300;   // after every line sent
static const unsigned quit_pause_ms = 500;   // after the quit line, longer than one wait
static const long recv_wait_us = 100000;     // how often the receiver looks at is_quit
static const int recv_buffer_size = 4096;

// Shared by the main thread and the receiver.
static std::ofstream myfile;              // the error log
static std::atomic<int> is_quit{0};       // raised by either thread when the run must end
static SOCKET my_socket_peer = INVALID_SOCKET;  // written once, before the receiver starts
static pthread_t my_recv_thread_id;

// Shows the device's output until is_quit is raised or the connection ends.
static void *my_recv_thread(void *) {
    for (;;) {
        if (is_quit) return nullptr;

        int ready = wait_readable(my_socket_peer, recv_wait_us);
        if (ready < 0) {
            std::fprintf(stderr, "select() failed. (%d)\n", WSAGetLastError());
            return nullptr;
        }
        if (ready == 0) continue;

        char buffer[recv_buffer_size];
        std::memset(buffer, 0, sizeof buffer);
        int count = static_cast<int>(recv(my_socket_peer, buffer, sizeof buffer, 0));
        if (count <= 0) {
            // The device closed or reset the connection; the main thread
            // reports it when the next line has been read.
            is_quit = 1;
            return nullptr;
        }
        // All of it, zero bytes included, without a copy through a stream
        // buffer. If standard output has failed, the rest is lost silently.
        for (const char *rest = buffer; count > 0;) {
            int written = write_stdout(rest, count);
            if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (errno == EAGAIN) Sleep(1);  // a non-blocking output: wait for room
                continue;
            }
            if (written <= 0) break;
            rest += written;
            count -= written;
        }
    }
}

int main() {
    myfile.open(log_file_name);
    if (!myfile.is_open()) {
        std::fprintf(stderr, "device-console: cannot open %s: %s\n", log_file_name,
                     std::strerror(errno));
        return 1;
    }
    ignore_broken_pipes();

    SOCKET socket_peer = INVALID_SOCKET;
    addrinfo *device = nullptr;
    bool receiver_running = false;

    // Every failure below is raised with its finished message and reported
    // once, by the handler at the end.
    char message_text[256];
    std::string message;
    auto fail = [&](const char *format, int code) {
        std::snprintf(message_text, sizeof message_text, format, code);
        message = message_text;
        throw std::runtime_error(message);
    };

    try {
        WSADATA wsa_data;
        if (WSAStartup(MAKEWORD(2, 2), &wsa_data) != 0) fail("Failed to initialize.\n", 0);

        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(device_address, device_port, &hints, &device) != 0)
            fail("getaddrinfo() failed. (%d)\n", WSAGetLastError());

        socket_peer = socket(device->ai_family, device->ai_socktype, device->ai_protocol);
        if (socket_peer == INVALID_SOCKET) fail("socket() failed. (%d)\n", WSAGetLastError());

        if (connect(socket_peer, device->ai_addr, static_cast<int>(device->ai_addrlen)) != 0)
            fail("connect() failed. (%d)\n", WSAGetLastError());

        freeaddrinfo(device);
        device = nullptr;
        my_socket_peer = socket_peer;

        std::cout.setf(std::ios::unitbuf);
        if (pthread_create(&my_recv_thread_id, nullptr, my_recv_thread, nullptr) != 0)
            fail("Unable to create recv_thread\n", 0);
        receiver_running = true;

        std::string line;
        while (std::getline(std::cin, line)) {
            if (is_quit) fail("Connection closed by Jetson device\n", 0);

            // The whole line, however many sends it takes.
            const char *rest = line.data();
            size_t left = line.size();
            while (left > 0) {
                int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
                int sent = static_cast<int>(send(socket_peer, rest, chunk, 0));
                if (sent < 0) fail("send() failed. (%d)\n", WSAGetLastError());
                rest += sent;
                left -= static_cast<size_t>(sent);
            }
            Sleep(line_pause_ms);

            if (line.compare(0, 4, quit_command) == 0) {
                is_quit = 1;
                Sleep(quit_pause_ms);
                break;
            }
        }

        // The socket is closed only once the receiver can no longer use it.
        is_quit = 1;
        pthread_join(my_recv_thread_id, nullptr);
        closesocket(socket_peer);
        WSACleanup();
        myfile.close();
        return 0;
    } catch (const std::exception &failure) {
        myfile << failure.what() << std::endl;
        myfile.close();
        if (receiver_running) {
            is_quit = 1;
            pthread_join(my_recv_thread_id, nullptr);
        }
        if (device) freeaddrinfo(device);
        if (socket_peer != INVALID_SOCKET) closesocket(socket_peer);
        WSACleanup();
        std::cout << failure.what() << std::endl;
        return 1;
    }
}
