// device-console: a line terminal for a Jetson board on its TCP console port.
//
// Every line read from standard input goes to the board as raw bytes, without
// a terminator, at least line_pause_ms apart so that slow firmware keeps up.
// A second thread shows whatever the board sends as it arrives. A line that
// begins with "quit" is sent and then ends the run. A failure is reported once,
// on standard output and in JetsonErr.log, and the exit status is 1; in a
// console window of its own the client then waits for Enter, so that the
// report can be read before the window closes.

#include "platform.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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
static const int recv_buffer_size = 4096;    // the most one receive takes
static const int recv_batch_receives = 4;    // receives shown with one write in a burst
static const unsigned receiver_stop_limit_ms = 1000;  // how long the end of a run waits for it

// Shared by the main thread and the receiver.
static FILE *myfile;                      // the error log
static std::atomic<int> is_quit{0};       // raised by either thread when the run must end
static SOCKET my_socket_peer = INVALID_SOCKET;  // written once, before the receiver starts
static pthread_t my_recv_thread_id;
static std::atomic<int> recv_thread_ended{0};  // raised by the receiver as it returns
static std::atomic<int> recv_wait_failed{0};   // its wait failed: the run ends as a failure

// Shows the board's bytes: on a console as text, elsewhere all of them as
// they are, however many writes it takes. If standard output has failed, the
// rest is lost silently.
static void write_output(const char *bytes, size_t count) {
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

// Shows the device's output until is_quit is raised or the connection ends.
static void *my_recv_thread(void *) {
    char batch[recv_batch_receives * recv_buffer_size];
    for (;;) {
        if (is_quit) break;

        int ready = wait_readable(my_socket_peer, recv_wait_us);
        if (ready < 0) {
            std::fprintf(stderr, "select() failed. (%d)\n", WSAGetLastError());
            recv_wait_failed = 1;
            break;
        }
        if (ready == 0) continue;

        // A receive that fills its buffer means more is probably waiting:
        // take that too, without waiting, and show it all with one write. A
        // short receive shows at once what came, a prompt say.
        size_t batched = 0;
        int count = static_cast<int>(recv(my_socket_peer, batch, recv_buffer_size, 0));
        while (count > 0) {
            batched += static_cast<size_t>(count);
            if (count < recv_buffer_size || batched == sizeof batch) break;
            count = receive_waiting(my_socket_peer, batch + batched, recv_buffer_size);
        }
        write_output(batch, batched);
        if (count == 0 || (count < 0 && count != would_block)) {
            // The device closed or reset the connection; the main thread
            // reports it when the next line has been read.
            is_quit = 1;
            break;
        }
    }
    end_output();
    recv_thread_ended = 1;
    return nullptr;
}

// Ends the receiver and waits for it, for a while. True once it has ended, so
// that the socket may be closed. A receiver stuck writing to an output that
// nobody reads is left to end with the process, and the socket with it.
static bool stop_receiver() {
    is_quit = 1;
    for (unsigned waited = 0; !recv_thread_ended; waited += 10) {
        if (waited >= receiver_stop_limit_ms) return false;
        Sleep(10);
    }
    pthread_join(my_recv_thread_id, nullptr);
    return true;
}

// The whole run; its exit status.
static int run() {
    open_standard_streams();
    std::string why;
    myfile = open_log(log_file_name, why);
    if (!myfile) {
        std::fprintf(stderr, "device-console: cannot open %s: %s\n", log_file_name, why.c_str());
        return 1;
    }
    ignore_broken_pipes();
    prepare_console();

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

        // The address and port are numbers: no name service is ever asked.
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        int resolved = getaddrinfo(device_address, device_port, &hints, &device);
        if (resolved != 0) fail("getaddrinfo() failed. (%d)\n", resolver_error(resolved));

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
        while (read_line(line)) {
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
        if (stop_receiver()) {
            closesocket(socket_peer);
            WSACleanup();
        }
        std::fclose(myfile);
        return recv_wait_failed ? 1 : 0;
    } catch (const std::exception &failure) {
        std::fprintf(myfile, "%s\n", failure.what());
        std::fclose(myfile);
        bool socket_free = !receiver_running || stop_receiver();
        if (device) freeaddrinfo(device);
        if (socket_free) {
            if (socket_peer != INVALID_SOCKET) closesocket(socket_peer);
            WSACleanup();
        }
        std::cout << failure.what() << std::endl;
        return 1;
    }
}

int main() {
    int status = run();
    if (status != 0) keep_own_window_open();
    return status;
}
