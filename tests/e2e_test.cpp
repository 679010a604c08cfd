// The real client against a fake device, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

#include "harness.h"

namespace {

const milliseconds connect_limit(10000);
const milliseconds run_limit(30000);
// Arrival times at the device carry scheduling noise; lines are sent at
// least 300 ms apart, so they must arrive no closer than this.
const milliseconds slack(60);

const std::string closed_message = "Connection closed by Jetson device\n";

std::string reported(const std::string &message) { return platform().console(message + "\n"); }

std::string flood_stream(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = FakeDevice::flood_byte(i);
    return bytes;
}

// A line as it should reach the device, and how long after the previous one
// at the least (300 ms per line typed in between, empty ones included).
struct Expected {
    std::string bytes;
    int after_ms;
};

struct LinesCase {
    const char *name;
    std::string typed;  // then end of input
    std::vector<Expected> device_gets;
};

void PrintTo(const LinesCase &c, std::ostream *os) { *os << c.name; }

class Lines : public testing::TestWithParam<LinesCase> {};

// Typed lines reach the device whole, unterminated, 300 ms apart, and the run
// ends in order, at the quit line or at end of input.
TEST_P(Lines, ReachTheDeviceAsTyped) {
    REQUIRE_PRIVATE_NETWORK();
    const LinesCase &c = GetParam();
    FakeDevice device;
    Client client;
    ASSERT_TRUE(device.wait_connected(connect_limit)) << client.err();
    client.type(c.typed);
    client.end_input();

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(client.err(), "");
    EXPECT_EQ(client.log(), "");
    EXPECT_TRUE(device.wait_peer_closed(milliseconds(2000)));

    std::vector<FakeDevice::Burst> bursts = device.bursts();
    ASSERT_EQ(bursts.size(), c.device_gets.size()) << "received: " << device.received();
    for (size_t i = 0; i < bursts.size(); ++i) {
        EXPECT_EQ(bursts[i].bytes, c.device_gets[i].bytes) << "line " << i;
        if (i > 0) {
            EXPECT_GE(bursts[i].first - bursts[i - 1].first,
                      milliseconds(c.device_gets[i].after_ms) - slack)
                << "line " << i << " came too soon";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    testing::Values(
        LinesCase{"quit_is_sent_then_ends", "quit\nafter\n", {{"quit", 0}}},
        LinesCase{"longer_word_starting_with_quit", "hello\nquitting time\nafter\n",
                  {{"hello", 0}, {"quitting time", 300}}},
        LinesCase{"near_misses_are_ordinary_lines", "QUIT\n quit\nqui\nQuit\n",
                  {{"QUIT", 0}, {" quit", 300}, {"qui", 300}, {"Quit", 300}}},
        LinesCase{"empty_line_sends_nothing_but_waits", "a\n\nb\n", {{"a", 0}, {"b", 600}}},
        LinesCase{"end_of_input_after_many_lines", "one\ntwo\nthree\nfour\nfive\n",
                  {{"one", 0}, {"two", 300}, {"three", 300}, {"four", 300}, {"five", 300}}},
        LinesCase{"last_line_without_newline_is_sent", "one\ntwo", {{"one", 0}, {"two", 300}}},
        LinesCase{"bytes_pass_through_untouched", std::string("\x01\tA\xff\x7f z\n", 8) + "quit\n",
                  {{std::string("\x01\tA\xff\x7f z", 7), 0}, {"quit", 300}}},
        LinesCase{"nothing_typed", "", {}},
        LinesCase{"line_of_1_MiB", flood_stream(1 << 20) + "\nquit\n",
                  {{flood_stream(1 << 20), 0}, {"quit", 300}}}),
    [](const testing::TestParamInfo<LinesCase> &info) { return info.param.name; });

// What the device sends is shown as it arrives, before anything is typed.
TEST(DeviceOutput, IsShownAsItArrives) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    Client client;
    device.send("Jetson ready\n# ");
    EXPECT_TRUE(client.wait_output(platform().console("Jetson ready\n# "), milliseconds(5000)));
    device.send("more\n");
    EXPECT_TRUE(client.wait_output(platform().console("# more\n"), milliseconds(5000)));
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.out(), platform().console("Jetson ready\n# more\n"));
    EXPECT_EQ(client.log(), "");
    EXPECT_EQ(device.received(), "quit");
}

std::string all_byte_values(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

struct OutputCase {
    const char *name;
    std::vector<std::string> sends;  // separate sends, a pause between them
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class Output : public testing::TestWithParam<OutputCase> {};

// Every byte the device sends reaches standard output, in order, and nothing
// else does.
TEST_P(Output, IsShownByteForByte) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    Client client;
    std::string sent;
    for (const std::string &bytes : GetParam().sends) {
        device.send(bytes);
        sent += bytes;
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::string shown = platform().console(sent);
    EXPECT_TRUE(client.wait_output_size(shown.size(), milliseconds(20000)));
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    std::string out = client.out();
    ASSERT_EQ(out.size(), shown.size());
    EXPECT_TRUE(out == shown) << "output differs from the device's bytes";
    EXPECT_EQ(client.log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Output,
    testing::Values(
        OutputCase{"exactly_one_receive", {std::string(4096, 'a')}},
        OutputCase{"one_receive_and_a_byte", {std::string(4097, 'b')}},
        OutputCase{"burst_of_4_MiB_every_byte_value", {all_byte_values(4 << 20)}},
        OutputCase{"zero_bytes_inside_and_at_the_edges",
                   {std::string("ab\0cd", 5), std::string("\0\0ef\0", 5), std::string(1, '\0')}},
        OutputCase{"many_small_sends", std::vector<std::string>(20, "tick\n")}),
    [](const testing::TestParamInfo<OutputCase> &info) { return info.param.name; });

// A burst fills several receives; what follows it, a prompt say, comes in a
// short one and is shown at once, not held back for more or for the next
// wait (100 ms). The median of several tries keeps a noisy machine out of it.
TEST(DeviceOutput, PromptAfterABurstShowsAtOnce) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    Client client;
    ASSERT_TRUE(device.wait_connected(connect_limit));
    std::vector<milliseconds> delays;
    std::string sent;
    for (int i = 0; i < 9; ++i) {
        std::string prompt = "board " + std::to_string(i) + "# ";
        std::string burst = flood_stream(64 << 10) + prompt;
        device.send(burst);
        Clock::time_point sent_at = Clock::now();
        sent += burst;
        ASSERT_TRUE(client.wait_output(platform().console(prompt), milliseconds(5000))) << prompt;
        delays.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - sent_at));
        std::this_thread::sleep_for(milliseconds(150));
    }
    std::sort(delays.begin(), delays.end());
    EXPECT_LT(delays[delays.size() / 2], milliseconds(80)) << "the prompt waited for the next wait";
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_TRUE(client.out() == platform().console(sent)) << "output differs from the device's bytes";
}

struct EndCase {
    const char *name;
    std::string before;  // what the device sends before it ends the connection
    bool reset;          // RST, once all it sent was delivered, instead of a close
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class DeviceEnds : public testing::TestWithParam<EndCase> {};

// A connection the device ends is reported when the next line has been read;
// that line is not sent, and the run fails. Everything the device sent before
// is shown.
TEST_P(DeviceEnds, IsReportedAtTheNextLine) {
    REQUIRE_PRIVATE_NETWORK();
    const EndCase &c = GetParam();
    FakeDevice device;
    Client client;
    client.type("first\n");
    ASSERT_TRUE(device.wait_received(5, milliseconds(5000)));
    if (!c.before.empty()) device.send(c.before);
    if (c.reset) {
        device.drain();
        device.reset();
    } else {
        device.close();
    }
    std::string shown = platform().console(c.before);
    EXPECT_TRUE(client.wait_output_size(shown.size(), milliseconds(20000)));
    // Idle: nothing is reported until a line is typed.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(client.out() == shown) << "output differs from what the device sent";
    client.type("late\n");

    EXPECT_EQ(client.wait_exit(run_limit), 1);
    EXPECT_TRUE(client.out() == shown + reported(closed_message));
    EXPECT_EQ(client.out().substr(shown.size()), reported(closed_message));
    EXPECT_EQ(client.log(), reported(closed_message));
    EXPECT_EQ(client.err(), "");
    EXPECT_EQ(device.received(), "first");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEnds,
    testing::Values(EndCase{"closes_while_idle", "", false},
                    EndCase{"closes_right_after_sending", "bye\n", false},
                    EndCase{"closes_right_after_a_burst", flood_stream(1 << 20), false},
                    EndCase{"resets", "", true},
                    EndCase{"resets_after_sending", "panic\n", true},
                    EndCase{"resets_in_the_middle_of_a_burst", flood_stream(3 << 19), true}),
    [](const testing::TestParamInfo<EndCase> &info) { return info.param.name; });

struct FloodCase {
    const char *name;
    std::string typed;  // empty: standard input ends instead
    std::string device_gets;
    bool output_stalled;  // standard output is held open and never read
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

class WhileTheDeviceFloods : public testing::TestWithParam<FloodCase> {};

// The run ends promptly and cleanly while the device never stops sending,
// even when nobody reads the output, and what was shown is the device's
// stream, in order.
TEST_P(WhileTheDeviceFloods, TheRunEndsInOrder) {
    REQUIRE_PRIVATE_NETWORK();
    const FloodCase &c = GetParam();
    FakeDevice device;
    ClientOptions options;
    options.stdout_stalled = c.output_stalled;
    Client client(options);
    device.start_flood();
    if (c.output_stalled)
        std::this_thread::sleep_for(milliseconds(500));  // the output pipe is full long before
    else
        EXPECT_TRUE(client.wait_output_size(1 << 20, milliseconds(20000)));
    if (c.typed.empty())
        client.end_input();
    else
        client.type(c.typed);

    EXPECT_EQ(client.wait_exit(milliseconds(10000)), 0);
    EXPECT_EQ(client.log(), "");
    EXPECT_EQ(client.err(), "");
    EXPECT_EQ(device.received(), c.device_gets);
    std::string out = client.out();
    EXPECT_TRUE(out == platform().console(flood_stream(out.size())))
        << "output is not the device's stream";
}

INSTANTIATE_TEST_SUITE_P(Cases, WhileTheDeviceFloods,
                         testing::Values(FloodCase{"quit_line", "quit\n", "quit", false},
                                         FloodCase{"end_of_input", "", "", false},
                                         FloodCase{"quit_line_output_stalled", "quit\n", "quit", true},
                                         FloodCase{"end_of_input_output_stalled", "", "", true}),
                         [](const testing::TestParamInfo<FloodCase> &info) { return info.param.name; });

struct StartCase {
    const char *name;
    bool device_listens;
    int max_open_files;          // 0: no limit
    unsigned long stack_limit;   // 0: no limit; a huge one leaves no room for a thread's stack
    std::string message;         // "CODE" stands for the platform's refused-connection code
    // Where the limit would stop the runtime itself rather than the client.
    bool runs_under_wine;
    bool runs_sanitized;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class StartFails : public testing::TestWithParam<StartCase> {};

bool always_overcommits() {
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int value = 0;
    mode >> value;
    return value == 1;
}

// A failure while starting is reported once, on standard output and in the
// log, which held an older run's text; nothing is sent and the run fails.
TEST_P(StartFails, IsReportedAndReplacesTheOldLog) {
    REQUIRE_PRIVATE_NETWORK();
    const StartCase &c = GetParam();
    if ((platform().windows && !c.runs_under_wine) || (platform().sanitized && !c.runs_sanitized))
        GTEST_SKIP() << "Wine or the sanitizer runtime needs these resources itself";
    if (c.stack_limit > 0 && always_overcommits())
        GTEST_SKIP() << "this kernel would grant even a 256 GiB thread stack";
    std::unique_ptr<FakeDevice> device;
    if (c.device_listens) device = std::make_unique<FakeDevice>();
    ClientOptions options;
    options.old_log = "old failure\n\nmore of it\n";
    options.max_open_files = c.max_open_files;
    options.stack_limit = c.stack_limit;
    Client client(options);
    client.type("hello\n");
    client.end_input();

    std::string message = c.message;
    size_t code = message.find("CODE");
    if (code != std::string::npos) message.replace(code, 4, std::to_string(platform().refused));
    EXPECT_EQ(client.wait_exit(run_limit), 1);
    EXPECT_EQ(client.out(), reported(message));
    EXPECT_EQ(client.log(), reported(message));
    EXPECT_EQ(client.err(), "");
    if (device) {
        if (device->connected()) {
            EXPECT_TRUE(device->wait_peer_closed(milliseconds(2000)));
        }
        EXPECT_EQ(device->received(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    testing::Values(
        StartCase{"nothing_listening", false, 0, 0, "connect() failed. (CODE)\n", true, true},
        // Room for the standard streams and the log only.
        StartCase{"no_socket_to_be_had", true, 4, 0, "socket() failed. (24)\n", false, false},
        StartCase{"no_room_for_the_receiver", true, 0, 256ul << 30, "Unable to create recv_thread\n",
                  false, true}),
    [](const testing::TestParamInfo<StartCase> &info) { return info.param.name; });

TEST(Failures, OldLogIsEmptiedByAnOrderlyRun) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    ClientOptions options;
    options.old_log = "connect() failed. (111)\n\n";
    Client client(options);
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.log(), "");
}

struct RefusedLogCase {
    const char *name;
    PlantedLog planted;
    std::string reason;  // natively; Windows gives its own words
    // Wine shows a Unix link as the file it points to; a Windows link is a
    // reparse point, which the client refuses, but only real Windows has one.
    bool runs_under_wine;
};

void PrintTo(const RefusedLogCase &c, std::ostream *os) { *os << c.name; }

class LogRefused : public testing::TestWithParam<RefusedLogCase> {};

// Anything but a regular file at the log's place (planted in a folder that
// others can write to, say) is refused at once: nothing it points to is
// written, emptied or made, no connection is opened, and the run fails.
TEST_P(LogRefused, StopsBeforeConnectingAndTouchesNothing) {
    REQUIRE_PRIVATE_NETWORK();
    const RefusedLogCase &c = GetParam();
    if (platform().windows && !c.runs_under_wine) GTEST_SKIP() << "Wine has no Windows links";
    FakeDevice device;
    ClientOptions options;
    options.planted_log = c.planted;
    Client client(options);
    client.type("hello\n");
    client.end_input();

    EXPECT_EQ(client.wait_exit(milliseconds(10000)), 1) << "a planted log must not hold up the start";
    EXPECT_EQ(client.out(), "");
    std::string err = client.err();
    if (platform().windows) {
        EXPECT_EQ(err.rfind("device-console: cannot open JetsonErr.log: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
        EXPECT_EQ(err, "device-console: cannot open JetsonErr.log: " + c.reason + "\n");
    }
    EXPECT_EQ(client.file("elsewhere/precious"), "precious\n");
    EXPECT_EQ(client.file("elsewhere/absent"), "<missing>");
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(device.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogRefused,
    testing::Values(RefusedLogCase{"directory", PlantedLog::directory, "Is a directory", true},
                    RefusedLogCase{"link_to_a_file", PlantedLog::link, "is a symbolic link", false},
                    RefusedLogCase{"dangling_link", PlantedLog::dangling_link, "is a symbolic link", false},
                    RefusedLogCase{"fifo", PlantedLog::fifo, "not a regular file", true}),
    [](const testing::TestParamInfo<RefusedLogCase> &info) { return info.param.name; });

// A device that stops taking data while a long line is being sent, then
// resets: the send failure is reported, not swallowed, and does not kill the
// client.
TEST(Failures, SendThatFailsIsReported) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device(/*reading=*/false);
    Client client;
    ASSERT_TRUE(device.wait_connected(connect_limit));
    client.type(std::string(64 << 20, 'x') + "\n");
    std::this_thread::sleep_for(milliseconds(1000));
    device.reset();

    EXPECT_EQ(client.wait_exit(run_limit), 1);
    std::string out = client.out();
    std::smatch code;
    ASSERT_TRUE(std::regex_match(out, code, std::regex("send\\(\\) failed\\. \\((\\d+)\\)\r?\n\r?\n")))
        << out;
    const std::vector<int> &expected = platform().reset;
    EXPECT_NE(std::find(expected.begin(), expected.end(), std::stoi(code[1])), expected.end()) << out;
    EXPECT_EQ(client.log(), out);
}

// With nobody reading its output while the device keeps sending, the client
// carries on: the output is lost, the lines still go out, the run ends normally.
TEST(Survives, ClosedStandardOutput) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    ClientOptions options;
    options.stdout_closed = true;
    Client client(options);
    device.start_flood();
    std::this_thread::sleep_for(milliseconds(300));
    client.type("still here\nquit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.log(), "");
    std::vector<FakeDevice::Burst> bursts = device.bursts();
    ASSERT_EQ(bursts.size(), 2u) << device.received();
    EXPECT_EQ(bursts[0].bytes, "still here");
    EXPECT_EQ(bursts[1].bytes, "quit");
}

// A standard stream the client starts without is not taken by the log or the
// socket: the board's output never lands in the log or goes back to the board.
TEST(Survives, ClosedStandardOutputDescriptor) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    ClientOptions options;
    options.closed_descriptors = {1};
    Client client(options);
    device.send("output with nowhere to go\n");
    std::this_thread::sleep_for(milliseconds(300));
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.log(), "");
    EXPECT_EQ(device.received(), "quit");
}

// Started without standard input and output: natively with descriptors 0 and
// 1 closed; on Windows with no standard handles (GetStdHandle gives null), from
// a launcher, as a service or a program without a console may start it. Not
// with Unix descriptors closed under Wine: Wine's own loader and server take
// those numbers and then now and then fail ("Protocol error: ... partial
// recvmsg"), which tests Wine, and Windows never starts a program so.
TEST(Survives, WithoutStandardInputAndOutput) {
    REQUIRE_PRIVATE_NETWORK();
    ClientOptions options;
    if (platform().windows) {
        options.program = setting("DEVICE_CONSOLE_NO_STD_HANDLES");
        options.args = {client_windows_path()};
    } else {
        options.closed_descriptors = {0, 1};
    }
    // Whether the board's greeting arrives before the input's end is a race:
    // enough runs that a socket or the log in a standard stream's place would show.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        FakeDevice device;
        Client client(options);
        ASSERT_TRUE(device.wait_connected(connect_limit));
        device.send("echo me back\n");
        EXPECT_EQ(client.wait_exit(run_limit), 0);
        EXPECT_EQ(client.log(), "");
        EXPECT_TRUE(device.wait_peer_closed(milliseconds(2000)));
        EXPECT_EQ(device.received(), "");
        // Under Wine: the launcher's own streams, which the client must not have.
        EXPECT_EQ(client.out(), "");
        EXPECT_EQ(client.err(), "");
    }
}

TEST(Survives, ArgumentsAreIgnored) {
    REQUIRE_PRIVATE_NETWORK();
    FakeDevice device;
    ClientOptions options;
    options.args = {"--help", "10.0.0.1", "80", "JetsonErr.log"};
    Client client(options);
    device.send("hi\n");
    client.type("quit\n");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.out(), platform().console("hi\n"));
    EXPECT_EQ(client.err(), "");
    EXPECT_EQ(client.log(), "");
    EXPECT_EQ(device.received(), "quit");
}

}  // namespace
