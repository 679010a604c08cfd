/*
 * Test harness that gives each case a private network namespace with the device address on
 * loopback, picks the native or the Wine flavour of the client, and supplies two helpers.
 * FakeDevice listens as the device, and a receiver thread accepts one connection and records each
 * received chunk with its arrival time. Client forks the program under test in a fresh temporary
 * folder, over pipes or a pseudo-terminal, while reader threads collect its output until it is
 * reaped. Both helpers count the case's gtest failures when built, and their destructors print
 * what they saw if the case failed after that. Call enter_private_network before building either:
 * Client refuses to start while the namespace holds links other than lo.
 */
#include "harness.h"
#include "listen_as_device.h"
#include "private_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

// Outcome of the last enter_private_network call, where empty means success; it starts as an error
// so that never entering the namespace also reads as a failure.
static std::string network_error = "the private network namespace was not entered";

const std::string &private_network_error() { return network_error; }

bool running_under_ci() {
    const char *ci = std::getenv("CI");
    // Only the exact value "true" counts.
    return ci && std::string(ci) == "true";
}

std::string setting(const char *name) {
    const char *value = std::getenv(name);
    // Throws rather than return an empty value, so callers never build paths from nothing.
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

std::string client_windows_path() {
    // For example, DEVICE_CONSOLE=/opt/c.exe becomes "Z:\opt\c.exe".
    std::string path = "Z:" + setting("DEVICE_CONSOLE");
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
}

static bool write_file(const std::string &path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    // False when writing or flushing failed; the stream closes as it goes out of scope.
    return static_cast<bool>(file.flush());
}

// Returns "" on success, or else the reason, which is also kept in network_error.
std::string enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        // Without root: a user namespace of our own may make one.
        std::string as_root = std::strerror(errno);
        uid_t uid = getuid();
        gid_t gid = getgid();
        // The fallback maps the current uid and gid to root inside a new user namespace, so that
        // `ip` may configure the network there.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return network_error = "cannot make a private network namespace (" + as_root +
                                   "; in a user namespace: " + std::strerror(errno) + ")";
        // An unprivileged process must deny setgroups before it may write gid_map. These results
        // are ignored; a failed map shows up as `ip` failing below.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    // DEVICE_ADDRESS is a string literal joined to the command at compile time.
    std::string setup = "ip link set lo up && ip addr add " DEVICE_ADDRESS "/32 dev lo";
    if (std::system(setup.c_str()) != 0)
        return network_error = "cannot put " DEVICE_ADDRESS " on loopback with `ip`";
    std::string others = links_besides_lo();
    // Any other link is reported, and its list is appended to the message.
    if (!others.empty()) return network_error = "the namespace holds more than lo:" + others;
    network_error.clear();
    return network_error;
}

const Platform &platform() {
    // The native client is built in the same tree as these tests.
    bool sanitized = sizeof CLIENT_SANITIZERS > 1;
    static const Platform native{false, sanitized, 111, {104, 32}};
    static const Platform windows{true, false, 10061, {10054, 10053}};
    const char *wine = std::getenv("DEVICE_CONSOLE_WINE");
    // Wine is chosen only when DEVICE_CONSOLE_WINE is set and not empty; both objects are static,
    // so the returned reference stays valid.
    return wine && *wine ? windows : native;
}

std::string Platform::console(const std::string &text) const {
    // On Windows each "\n" gains a preceding "\r": "a\nb" becomes "a\r\nb", and an existing "\r\n"
    // would become "\r\r\n".
    if (!windows) return text;
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

// ---- What a failed case shows ----

// Failures recorded in the running case so far.
static int failures_so_far() {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running case there is no result to count.
    if (!test) return 0;
    const testing::TestResult *result = test->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed()) ++failed;
    return failed;
}

// Whether the case failed, or an exception is on its way out of it, since
// `failures_at_start`.
static bool failed_since(int failures_at_start) {
    // uncaught_exceptions catches a destructor that runs while an exception unwinds the case
    // before gtest has recorded it.
    return failures_so_far() > failures_at_start || std::uncaught_exceptions() > 0;
}

// Bytes as a quoted C string, cut in the middle when long.
static std::string excerpt(const std::string &bytes) {
    // Output longer than 2048 bytes is cut: 3000 bytes show the first 1536 bytes, then "952 bytes
    // left out", then the last 512.
    const size_t head = 1536, tail = 512;
    auto quote = [](const std::string &part) {
        std::string quoted;
        for (size_t i = 0; i < part.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(part[i]);
            if (c == '\n') {
                quoted += "\\n";
                // The escaped newline is followed by a real line break, except after the final
                // byte.
                if (i + 1 < part.size()) quoted += "\n";  // lines as lines, for reading
            } else if (c == '\\' || c == '"') {
                quoted += '\\';
                quoted += static_cast<char>(c);
            } else if (c >= 0x20 && c < 0x7f) {
                quoted += static_cast<char>(c);
            } else {
                char escaped[8];
                // Any other byte becomes \xNN; eight chars hold the four shown plus the NUL.
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                quoted += escaped;
            }
        }
        return quoted;
    };
    std::string shown = std::to_string(bytes.size()) + " bytes: \"";
    if (bytes.size() <= head + tail) return shown + quote(bytes) + "\"";
    return shown + quote(bytes.substr(0, head)) + "\" ... " +
           std::to_string(bytes.size() - head - tail) + " bytes left out ... \"" +
           quote(bytes.substr(bytes.size() - tail)) + "\"";
}

// ---- FakeDevice ----

FakeDevice::FakeDevice(bool reading) : failures_at_start_(failures_so_far()), reading_(reading) {
    listener_ = listen_as_device();
    if (listener_ < 0)
        throw std::runtime_error(std::string("fake device cannot listen: ") + std::strerror(errno));
    // The listener must exist before the thread starts, because receive_loop polls it.
    receiver_ = std::thread([this] { receive_loop(); });
}

FakeDevice::~FakeDevice() {
    // The flood thread is stopped before the receiver, and stopping_ is set under the lock; the
    // receiver's 10 ms polls notice it soon after.
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    receiver_.join();
    // received() is safe here because the receiver has already been joined.
    if (failed_since(failures_at_start_)) {
        std::cout << "--- the fake device " << (accepted_ ? "" : "had no connection, ")
                  << (peer_closed_ ? "saw the client close, " : "") << "received "
                  << excerpt(received()) << std::endl;
    }
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
}

// Runs in two phases: it accepts a single connection, then reads from it. Every poll times out
// after 10 ms so that stopping_ and peer_ are checked often.
void FakeDevice::receive_loop() {
    int peer = -1;
    while (peer < 0) {
        pollfd waiting = {listener_, POLLIN, 0};
        poll(&waiting, 1, 10);
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
        if (waiting.revents & POLLIN) {
            // A failed accept leaves peer at -1 and the loop tries again; waiters are woken either
            // way.
            peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                peer_ = peer;
                accepted_ = true;
            }
            changed_.notify_all();
        }
    }
    char buffer[65536];
    for (;;) {
        pollfd reading = {peer, POLLIN, 0};
        // A non-reading device only sleeps and leaves the client's bytes in the socket, so its
        // receive buffer fills.
        if (reading_)
            poll(&reading, 1, 10);
        else
            std::this_thread::sleep_for(milliseconds(10));
        std::lock_guard<std::mutex> hold(lock_);
        // close() and reset() end the connection under the lock.
        if (stopping_ || peer_ < 0) return;
        if (!reading_) continue;
        // MSG_DONTWAIT because the poll may have timed out; EAGAIN then just means there is
        // nothing to read yet.
        ssize_t count = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            // The timestamp lets bursts() split the stream wherever the client paused.
            chunks_.push_back({std::string(buffer, static_cast<size_t>(count)), Clock::now()});
        } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            peer_closed_ = true;
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

bool FakeDevice::wait_connected(milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // Returns the predicate's value, so it is false on timeout, and also false after close() or
    // reset().
    return changed_.wait_for(hold, limit, [this] { return peer_ >= 0; });
}

bool FakeDevice::connected() {
    std::lock_guard<std::mutex> hold(lock_);
    return peer_ >= 0;
}

int FakeDevice::connected_peer() {
    // Waits up to 10 s, then throws. The returned descriptor can still be closed later by close()
    // or reset().
    if (!wait_connected(milliseconds(10000))) throw std::runtime_error("no client connected");
    std::lock_guard<std::mutex> hold(lock_);
    return peer_;
}

void FakeDevice::send(const std::string &bytes) {
    int peer = connected_peer();
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead
        // of SIGPIPE, and every error except EINTR throws.
        ssize_t sent = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("fake device cannot send: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(sent);
    }
}

// Orderly close (FIN); the receiver exits on its next turn because peer_ is -1.
void FakeDevice::close() {
    std::lock_guard<std::mutex> hold(lock_);
    if (peer_ < 0) return;
    ::close(peer_);
    peer_ = -1;
}

void FakeDevice::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    if (peer_ < 0) return;
    // Linger on with a zero timeout makes close() send a reset instead of a FIN.
    linger abort = {1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer_);
    peer_ = -1;
}

// Every 2 ms, checks SIOCOUTQ until the kernel reports no unacknowledged bytes in the send queue.
// It returns at once when there is no connection or the ioctl fails, and it has no time limit of
// its own.
void FakeDevice::drain() {
    for (;;) {
        int unacknowledged = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (peer_ < 0 || ioctl(peer_, SIOCOUTQ, &unacknowledged) != 0) return;
        }
        if (unacknowledged == 0) return;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// After a client connects, a thread sends until the destructor clears flooding_.
void FakeDevice::start_flood() {
    int peer = connected_peer();
    flooding_ = true;
    flood_ = std::thread([this, peer] {
        std::string block(65536, '\0');
        for (size_t sent = 0; flooding_;) {
            // Each byte is flood_byte of its offset in the stream, and the block is rebuilt from
            // `sent`, so a partial send continues the sequence: after 1000 bytes, the next block
            // starts at flood_byte(1000).
            for (size_t i = 0; i < block.size(); ++i) block[i] = flood_byte(sent + i);
            pollfd writable = {peer, POLLOUT, 0};
            // The 10 ms poll lets the loop recheck flooding_ while the client is not reading.
            if (poll(&writable, 1, 10) <= 0) continue;
            ssize_t count = ::send(peer, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A zero count or any other error means the peer has gone, and the thread ends.
            if (count <= 0) return;
            sent += static_cast<size_t>(count);
        }
    });
}

// Starts a new burst when a chunk arrives more than `quiet` after the one before it; each burst is
// stamped with the time of its first chunk. With quiet at 50 ms, chunks at 0, 20 and 100 ms make
// two bursts.
std::vector<FakeDevice::Burst> FakeDevice::bursts(milliseconds quiet) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Burst> found;
    Clock::time_point last;
    for (const Chunk &chunk : chunks_) {
        if (found.empty() || chunk.at - last > quiet) found.push_back({"", chunk.at});
        found.back().bytes += chunk.bytes;
        last = chunk.at;
    }
    return found;
}

std::string FakeDevice::received() {
    std::string all;
    // Every chunk in arrival order, whatever the gaps between them.
    for (const Burst &burst : bursts()) all += burst.bytes;
    return all;
}

bool FakeDevice::wait_received(size_t count, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // `count` is a total byte count; this polls every 5 ms instead of waiting on changed_.
    while (received().size() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool FakeDevice::wait_peer_closed(milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // True once the receiver has seen EOF or a receive error.
    return changed_.wait_for(hold, limit, [this] { return peer_closed_; });
}

// ---- Client ----

// Under Wine every client shares one prefix, made in this namespace by the
// first wine command of this process; its wineserver ends with the process.
static std::string wineserver;

// Registered with atexit: kills the wineserver and removes the prefix that start_wine_once named
// in WINEPREFIX.
static void stop_wine() {
    std::string stop = "'" + wineserver + "' -k >/dev/null 2>&1";
    (void)!std::system(stop.c_str());  // it may have ended already
    std::error_code ignored;
    fs::remove_all(std::getenv("WINEPREFIX"), ignored);
}

static void start_wine_once() {
    // A non-empty wineserver marks Wine as started for this process.
    if (!wineserver.empty()) return;
    fs::path loader = std::getenv("DEVICE_CONSOLE_WINE");
    wineserver = "wineserver";
    // Prefers wineserver64, then wineserver, next to the loader; otherwise it is looked up on
    // PATH.
    for (const char *name : {"wineserver64", "wineserver"})
        if (fs::exists(loader.parent_path() / name)) {
            wineserver = loader.parent_path() / name;
            break;
        }
    // The pid in the name keeps test processes that run at once apart.
    std::string prefix = fs::temp_directory_path() / ("device-console-wine-" + std::to_string(getpid()));
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    std::atexit(stop_wine);
    fs::create_directories(prefix);
    // A persistent server: one that ends with its last client could be going
    // away just as the next case's client starts.
    std::string server = "'" + wineserver + "' -p >/dev/null 2>&1 </dev/null";
    std::string boot = "'" + loader.string() + "' wineboot -i >/dev/null 2>&1 </dev/null";
    // Once wineboot has run, keystrokes on a console can wait about 10 s each
    // behind the services it left (RpcSs); a server started afresh after it,
    // which starts services only on demand, answers at once.
    std::string restart = "'" + wineserver + "' -k && '" + wineserver + "' -w; " + server;
    // The three commands run in order; the first one that fails throws.
    if (std::system(server.c_str()) != 0 || std::system(boot.c_str()) != 0 ||
        std::system(restart.c_str()) != 0)
        throw std::runtime_error("cannot start Wine in " + prefix);
}

// Fails at once, naming it, when `path` (the value of `setting`) cannot run.
static void require_program(const char *setting, const std::string &path, bool executable) {
    // Checks, in order: a non-empty path, read or execute access (reporting errno), then a regular
    // file.
    if (path.empty()) throw std::runtime_error(std::string(setting) + " names no program");
    if (access(path.c_str(), executable ? X_OK : R_OK) != 0)
        throw std::runtime_error(std::string(setting) + "=" + path + ": " + std::strerror(errno));
    if (!fs::is_regular_file(path))
        throw std::runtime_error(std::string(setting) + "=" + path + ": not a regular file");
}

// Order: check the programs and the namespace, start Wine, make and seed the working folder, make
// the pipes or terminal, fork and exec, then start the readers.
Client::Client(const ClientOptions &options) : failures_at_start_(failures_so_far()) {
    const char *client = std::getenv("DEVICE_CONSOLE");
    // program_ may be a launcher, yet DEVICE_CONSOLE is checked regardless, since that client is
    // what every case tests.
    program_ = options.program.empty() ? (client ? client : "") : options.program;
    // The client every case tests, also when another program (a launcher,
    // Wine's cmd) starts it. Under Wine the .exe need not be executable for Unix.
    require_program("DEVICE_CONSOLE", client ? client : "", !platform().windows);
    if (platform().windows)
        require_program("DEVICE_CONSOLE_WINE", std::getenv("DEVICE_CONSOLE_WINE"), true);

    std::string others = links_besides_lo();
    if (!others.empty())
        throw std::runtime_error("refusing to start the client: the namespace holds more than lo:" + others);
    if (platform().windows) start_wine_once();

    char folder[] = "/tmp/device-console-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, which is why the name is a writable array.
    if (!mkdtemp(folder)) throw std::runtime_error("cannot make a working folder");
    folder_ = folder;
    if (!options.old_log.empty()) write_file(folder_ + "/JetsonErr.log", options.old_log);
    if (options.planted_log != PlantedLog::none) {
        // Gives every planted log a real neighbour holding known text, so that what the client
        // does to it can be seen.
        fs::create_directory(folder_ + "/elsewhere");
        write_file(folder_ + "/elsewhere/precious", "precious\n");
    }
    std::string log_path = folder_ + "/JetsonErr.log";
    switch (options.planted_log) {
    case PlantedLog::none: break;
    case PlantedLog::directory: fs::create_directory(log_path); break;
    // Relative link targets resolve from the link's own folder.
    case PlantedLog::link: fs::create_symlink("elsewhere/precious", log_path); break;
    case PlantedLog::dangling_link: fs::create_symlink("elsewhere/absent", log_path); break;
    case PlantedLog::fifo:
        if (mkfifo(log_path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
        break;
    }

    int in[2], out[2], err[2];
    // In terminal mode the slave serves as both stdin and stdout, and stderr joins them, so err_
    // stays empty. The parent writes to the master and reads a dup of it, so input_ and the reader
    // close separate descriptors.
    if (options.terminal) {
        termios raw;
        // Raw mode: no echo and no line translation, in an 80x25 window.
        cfmakeraw(&raw);
        winsize size = {25, 80, 0, 0};
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, &raw, &size) != 0)
            throw std::runtime_error("cannot make a pseudo-terminal");
        // Close-on-exec is cleared on the descriptors dup2 makes in the child, so only 0 to 2
        // reach the client.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        in[0] = out[1] = slave;
        in[1] = master;
        out[0] = dup(master);
        err[0] = err[1] = -1;
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes");
    }

    std::vector<std::string> words;
    // Under Wine the loader is argv[0] and the program is its first argument.
    if (platform().windows) words.push_back(std::getenv("DEVICE_CONSOLE_WINE"));
    words.push_back(program_);
    for (const std::string &arg : options.args) words.push_back(arg);
    std::vector<char *> argv;
    // The pointers point into `words`, which lives until execv has run.
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    // The message is built before fork, so that after a failed exec the child only calls write and
    // _exit.
    std::string cannot_run = "cannot run " + words[0] + ": ";
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // Exit 126 means chdir failed and 127 means exec failed.
        if (chdir(folder_.c_str()) != 0) _exit(126);
        if (options.terminal) {
            // Becomes a new session leader so the pty slave can become its controlling terminal.
            setsid();
            ioctl(in[0], TIOCSCTTY, 0);
            setenv("LC_ALL", "C.UTF-8", 1);  // the terminal speaks UTF-8
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(options.terminal ? out[1] : err[1], 2);
        close_range(3, ~0U, 0);  // nothing of ours leaks into the client
        // Runs after dup2, so a test can close a standard descriptor the client would otherwise
        // inherit.
        for (int standard : options.closed_descriptors) ::close(standard);
        if (options.max_open_files > 0) {
            rlimit files = {static_cast<rlim_t>(options.max_open_files),
                            static_cast<rlim_t>(options.max_open_files)};
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (options.stack_limit > 0) {
            // Also the default size of a new thread's stack.
            rlimit stack = {options.stack_limit, options.stack_limit};
            setrlimit(RLIMIT_STACK, &stack);
        }
        // A signal the test process ignores would stay ignored across exec; this restores the
        // default.
        signal(SIGPIPE, SIG_DFL);
        // An instrumented client writes its reports where the test reads them.
        setenv("ASAN_OPTIONS", "log_path=sanitizer:detect_leaks=1", 1);
        setenv("UBSAN_OPTIONS", "log_path=sanitizer:print_stacktrace=1", 1);
        setenv("TSAN_OPTIONS", "log_path=sanitizer:second_deadlock_stack=1", 1);
        execv(argv[0], argv.data());
        const char *reason = std::strerror(errno);
        (void)!write(2, cannot_run.data(), cannot_run.size());
        (void)!write(2, reason, std::strlen(reason));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    ::close(in[0]);
    // In terminal mode out[1] is the slave, which was already closed as in[0].
    if (!options.terminal) {
        ::close(out[1]);
        ::close(err[1]);
    }
    input_ = in[1];
    // A closed read end makes the client's writes fail; a stalled one stays open but unread, so
    // the pipe fills and the client blocks.
    if (options.stdout_closed) {
        ::close(out[0]);
    } else if (options.stdout_stalled) {
        stalled_output_ = out[0];
    } else {
        out_reader_ = std::thread([this, fd = out[0]] { drain(fd, &out_); });
    }
    if (!options.terminal) err_reader_ = std::thread([this, fd = err[0]] { drain(fd, &err_); });
}

Client::~Client() {
    // -2 means the client has not been waited for; a zero limit kills it if it is still running,
    // which leaves status_ at -1.
    if (status_ == -2) wait_exit(milliseconds(0));
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (failed_since(failures_at_start_)) {
        std::cout << "--- " << program_ << " in " << folder_ << ": "
                  << (status_ == -1 ? "killed at the end of the case"
                                    : "exit status " + std::to_string(status_))
                  << "\nstandard output, " << excerpt(out_) << "\nstandard error, " << excerpt(err_)
                  << "\nJetsonErr.log, " << (log() == "<missing>" ? "missing" : excerpt(log()))
                  << std::endl;
    }
    if (input_ >= 0) ::close(input_);
    if (stalled_output_ >= 0) ::close(stalled_output_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Appends reads under the lock and wakes waiters until EOF or an error, then closes fd. After 100
// ms of quiet it stops only once wait_exit has set status_.
void Client::drain(int fd, std::string *into) {
    char buffer[65536];
    for (;;) {
        pollfd reading = {fd, POLLIN, 0};
        int ready = poll(&reading, 1, 100);
        if (ready == 0) {
            // Something the client left behind may hold the pipe open: once
            // the client has ended, a quiet pipe is as good as a closed one.
            std::lock_guard<std::mutex> hold(lock_);
            if (status_ != -2) break;
            continue;
        }
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        into->append(buffer, static_cast<size_t>(count));
        changed_.notify_all();
    }
    ::close(fd);
}

void Client::type(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = write(input_, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        // A failed or empty write stops typing silently.
        if (count <= 0) return;  // the client has gone
        done += static_cast<size_t>(count);
    }
}

void Client::end_input() {
    // On pipes this gives the client EOF on stdin.
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

bool Client::wait_output(const std::string &text, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // Reader threads notify changed_; the text may appear anywhere in the whole output so far.
    return changed_.wait_for(hold, limit, [&] { return out_.find(text) != std::string::npos; });
}

bool Client::wait_output_size(size_t size, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return out_.size() >= size; });
}

bool Client::ends_within(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!reaped_) {
        // Polls every 5 ms; reaped_ keeps a reaped pid from being waited for twice.
        if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
            reaped_ = true;
        } else {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    return true;
}

int Client::wait_exit(milliseconds limit) {
    int result = -1;
    if (ends_within(limit)) {
        // A signal death maps to 128 plus the signal, for example 11 gives 139; a timeout kills
        // the client and yields -1.
        result = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
    } else {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
        reaped_ = true;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock because the readers read status_ to decide whether a quiet pipe means
        // they are done; they then end within about 100 ms, which lets the joins below finish.
        status_ = result;
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    std::string reports = sanitizer_reports();
    // A report adds a gtest failure without ending the case.
    if (!reports.empty()) ADD_FAILURE() << "the client's sanitizer reported:\n" << reports;
    return result;
}

std::string Client::sanitizer_reports() {
    std::string reports;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder_)) {
        // rfind at position 0 is a prefix test.
        if (entry.path().filename().string().rfind("sanitizer", 0) != 0) continue;
        std::ifstream file(entry.path());
        std::ostringstream content;
        content << file.rdbuf();
        reports += content.str();
    }
    return reports;
}

std::string Client::out() {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
}

std::string Client::err() {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
}

std::string Client::log() { return file("JetsonErr.log"); }

std::string Client::file(const std::string &name) {
    std::ifstream file(folder_ + "/" + name, std::ios::binary);
    // A file that cannot be opened reads as "<missing>", which cannot be told from a file holding
    // exactly that text.
    if (!file) return "<missing>";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}
