// End-to-end harness: the real client as a child process, a fake device that
// the tests own, and the private network namespace both run in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Moves this process into a fresh network namespace holding only loopback,
// with the device address on it. Call once, before any thread starts.
// Returns an empty string on success, else why it could not.
std::string enter_private_network();

// How the client under test behaves by nature on its platform.
struct Platform {
    bool windows;               // the .exe under Wine
    bool sanitized;             // built with a sanitizer
    int refused;                // connect() to a port nobody listens on
    std::vector<int> reset;     // a send to a connection the device reset
    // The console form of text the client writes: Windows text mode turns
    // every "\n" into "\r\n" on the way out.
    std::string console(const std::string &text) const;
};
const Platform &platform();

// One accepted connection on the device's address and port. A background
// thread records everything received, with its arrival time. When the case
// fails while it exists, what it received is printed with the case.
class FakeDevice {
  public:
    // Listens; the client may connect from now on. A device that is not
    // reading leaves what the client sends in the socket buffers.
    explicit FakeDevice(bool reading = true);
    ~FakeDevice();

    bool wait_connected(milliseconds limit);
    void send(const std::string &bytes);
    void close();  // orderly close (FIN)
    void reset();  // abortive close (RST)
    // Waits until the client's TCP has acknowledged everything sent.
    void drain();

    // Sends a known endless stream from a thread of its own until the
    // connection fails or the device is destroyed; flood_byte(i) is byte i.
    void start_flood();
    static char flood_byte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 26) % 26); }

    // Received bytes split where the device heard nothing for `quiet`:
    // with lines at least 300 ms apart, one entry per line sent.
    struct Burst {
        std::string bytes;
        Clock::time_point first;
    };
    std::vector<Burst> bursts(milliseconds quiet = milliseconds(150));
    std::string received();
    bool wait_received(size_t count, milliseconds limit);
    bool wait_peer_closed(milliseconds limit);
    bool connected();

  private:
    int connected_peer();  // waits for the client's connection
    int failures_at_start_;
    void receive_loop();
    int listener_ = -1;
    int peer_ = -1;
    std::thread receiver_;
    std::mutex lock_;
    std::condition_variable changed_;
    struct Chunk {
        std::string bytes;
        Clock::time_point at;
    };
    std::vector<Chunk> chunks_;
    bool reading_;
    std::thread flood_;
    std::atomic<bool> flooding_{false};
    bool accepted_ = false;
    bool peer_closed_ = false;
    bool stopping_ = false;
};

// What stands at JetsonErr.log's place before the client starts, other than a
// file. The links point into the working folder's "elsewhere", where
// "elsewhere/precious" holds "precious\n" and "elsewhere/absent" does not exist.
enum class PlantedLog { none, directory, link, dangling_link, fifo };

struct ClientOptions {
    std::vector<std::string> args;
    bool stdout_closed = false;  // the reading end of standard output is closed at start
    bool stdout_stalled = false; // standard output is held open but never read
    std::vector<int> closed_descriptors;  // standard streams the client starts without
    std::string old_log;         // JetsonErr.log content left by a previous run
    PlantedLog planted_log = PlantedLog::none;
    int max_open_files = 0;      // when set, the client may hold no more descriptors
    unsigned long stack_limit = 0;  // when set, the client's stack size limit in bytes
    // When set, this program runs instead of the client, the same way (under
    // Wine when the client is the .exe).
    std::string program;
    // Standard input, output and error are one pseudo-terminal, the child's
    // controlling one, raw and UTF-8: type() sends keystrokes, out() is
    // everything shown on it and err() stays empty.
    bool terminal = false;
};

// The client, started in its own temporary working folder with piped
// standard streams. When the case fails while it exists, its exit status,
// standard output and error and its log are printed with the case.
class Client {
  public:
    explicit Client(const ClientOptions &options = {});
    ~Client();

    void type(const std::string &text);  // written to its standard input
    void end_input();
    bool wait_output(const std::string &text, milliseconds limit);
    bool wait_output_size(size_t size, milliseconds limit);
    // True when it ends within `limit`; it is left running otherwise.
    bool ends_within(milliseconds limit);
    // The exit status, or -1 when it had not ended in time (it is then killed),
    // or 128 + signal when a signal ended it.
    int wait_exit(milliseconds limit);

    std::string out();
    std::string err();
    std::string log();  // JetsonErr.log, "<missing>" when there is none
    // A file in the working folder, "<missing>" when there is none.
    std::string file(const std::string &name);
    // What a sanitizer-instrumented client reported; empty when all is well.
    std::string sanitizer_reports();
    Clock::time_point started() const { return started_; }

  private:
    void drain(int fd, std::string *into);
    std::string program_;
    int failures_at_start_;
    std::string folder_;
    int pid_ = -1;
    int input_ = -1;
    int stalled_output_ = -1;  // the unread end of a stalled standard output
    std::thread out_reader_, err_reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_, err_;
    Clock::time_point started_;
    bool reaped_ = false;
    int wait_status_ = 0;  // as waitpid() gave it, once reaped
    int status_ = -2;
};

// The value of an environment variable the tests need; throws when unset.
std::string setting(const char *name);

// The client's path as a Windows program sees it: Wine's drive Z: is the
// root of this machine's files.
std::string client_windows_path();

// A skip or, under CI, a failure when the namespace could not be made.
#define REQUIRE_PRIVATE_NETWORK()                                                     \
    do {                                                                              \
        if (!private_network_error().empty()) {                                       \
            if (running_under_ci()) FAIL() << private_network_error();                \
            GTEST_SKIP() << private_network_error();                                  \
        }                                                                             \
    } while (0)
const std::string &private_network_error();
bool running_under_ci();
