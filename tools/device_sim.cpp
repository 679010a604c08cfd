// device-sim: a simulated board for trying device-console without hardware.
//
// Listens on the device's address and port (the ones the client was built
// with, or the two arguments) and answers like a small shell: a greeting on
// connect, then one reply per command received. The client sends each line
// without a terminator, so every receive is taken as one command.
// "exit" closes the connection; the simulator then waits for the next one.

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "listen_as_device.h"

static const char prompt[] = "jetson$ ";

static std::string reply_to(const std::string &command) {
    if (command == "help")
        return "commands: help, uname, uptime, echo TEXT, exit\r\n";
    if (command == "uname") return "Linux\r\n";
    if (command == "uname -a") return "Linux jetson 5.15.136-tegra aarch64 GNU/Linux\r\n";
    if (command == "uptime") return " 10:42:07 up 3 days,  2:17,  load average: 0.08, 0.03, 0.01\r\n";
    if (command.compare(0, 5, "echo ") == 0) return command.substr(5) + "\r\n";
    if (command.empty()) return "";
    return "sh: " + command + ": command not found\r\n";
}

static void serve(int peer) {
    std::string greeting = "Jetson simulator ready. Type 'help'.\r\n";
    greeting += prompt;
    send(peer, greeting.data(), greeting.size(), 0);
    char buffer[4096];
    for (;;) {
        ssize_t count = recv(peer, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        std::string command(buffer, static_cast<size_t>(count));
        std::printf("device-sim: received \"%s\"\n", command.c_str());
        std::fflush(stdout);
        if (command == "exit" || command.compare(0, 4, "quit") == 0) {
            send(peer, "logout\r\n", 8, 0);
            break;
        }
        std::string answer = reply_to(command) + prompt;
        send(peer, answer.data(), answer.size(), 0);
    }
    close(peer);
}

int main(int argc, char **argv) {
    const char *address = argc > 1 ? argv[1] : DEVICE_ADDRESS;
    const char *port = argc > 2 ? argv[2] : DEVICE_PORT;
    signal(SIGPIPE, SIG_IGN);

    int listener = listen_as_device(address, port);
    if (listener < 0) {
        std::fprintf(stderr, "device-sim: cannot listen on %s:%s: %s\n", address, port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("device-sim: listening on %s:%s\n", address, port);
    std::fflush(stdout);
    for (;;) {
        int peer = accept(listener, nullptr, nullptr);
        if (peer >= 0) serve(peer);
    }
}
