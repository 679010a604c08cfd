// The .exe on a Windows console: Wine's console, with the client's standard
// streams on a pseudo-terminal, and the unit tests cross-built for Windows.
// Only under Wine; the native runner skips these.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

const milliseconds connect_limit(10000);
const milliseconds show_limit(10000);
const milliseconds run_limit(30000);

#define REQUIRE_WINE()                                                        \
    do {                                                                      \
        if (!platform().windows) GTEST_SKIP() << "for the .exe under Wine only"; \
        REQUIRE_PRIVATE_NETWORK();                                            \
    } while (0)

// What a terminal shows of `bytes`, in order: the printable text without the
// control sequences Wine's console writes around it (cursor moves, colours,
// titles, mode changes) and without control characters. Wine writes blanks
// at the end of what it has shown as an erase and a move forward ("\e[K\e[1C"
// for one space): a move forward counts as that many spaces.
std::string shown_text(const std::string &bytes) {
    std::string text;
    size_t i = 0;
    auto in = [&](unsigned char low, unsigned char high) {
        return i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= low &&
               static_cast<unsigned char>(bytes[i]) <= high;
    };
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i++]);
        if (c == 0x1b && i < bytes.size()) {
            char kind = bytes[i++];
            if (kind == '[') {  // CSI: parameters, intermediates, one final byte
                size_t from = i;
                while (in(0x20, 0x3f)) ++i;
                if (i < bytes.size() && bytes[i] == 'C')
                    text.append(std::max(1, std::atoi(bytes.substr(from, i - from).c_str())), ' ');
                ++i;
            } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
                // OSC and other strings: up to BEL or ESC backslash
                while (i < bytes.size() && bytes[i] != '\a' && bytes[i] != '\x1b') ++i;
                i += i < bytes.size() && bytes[i] == '\x1b' ? 2 : 1;
            } else {  // ESC, intermediates, one final byte
                if (kind >= 0x20 && kind <= 0x2f) {
                    while (in(0x20, 0x2f)) ++i;
                    ++i;
                }
            }
        } else if (c >= 0x20 && c != 0x7f) {
            text += static_cast<char>(c);
        }
    }
    return text;
}

bool wait_shown(Client &client, const std::string &text, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (shown_text(client.out()).find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

ClientOptions on_console() {
    ClientOptions options;
    options.terminal = true;
    return options;
}

// The client run by console-modes.exe in the same console; its report lands
// in the working folder.
const char modes_report[] = "modes.txt";

ClientOptions watched_on_console() {
    ClientOptions options = on_console();
    options.program = setting("DEVICE_CONSOLE_MODES");
    options.args = {modes_report, client_windows_path()};
    return options;
}

std::map<std::string, unsigned long> modes(Client &client) {
    std::istringstream report(client.file(modes_report));
    std::map<std::string, unsigned long> found;
    std::string name;
    unsigned long value;
    while (report >> name >> value) found[name] = value;
    return found;
}

const unsigned long vt_processing = 0x4;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING

// What the client shows after a failure in a console window of its own.
const char enter_prompt[] = "Press Enter to close this window.";

TEST(UnderWine, UnitTestsPass) {
    REQUIRE_WINE();
    ClientOptions options;
    options.program = setting("DEVICE_CONSOLE_UNIT_TESTS");
    Client tests(options);
    tests.end_input();

    EXPECT_EQ(tests.wait_exit(milliseconds(60000)), 0);
    std::string out = tests.out();
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

struct ShownCase {
    const char *name;
    std::vector<std::string> sends;  // separate sends, a pause between them
    bool device_closes;              // after the sends
    std::string shown;
};

void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.name; }

class ConsoleShows : public testing::TestWithParam<ShownCase> {};

// The device's bytes are shown as UTF-8 however the receives cut them.
TEST_P(ConsoleShows, TheDevicesTextAsUtf8) {
    REQUIRE_WINE();
    const ShownCase &c = GetParam();
    FakeDevice device;
    Client client(on_console());
    ASSERT_TRUE(device.wait_connected(connect_limit));
    for (const std::string &bytes : c.sends) {
        device.send(bytes);
        std::this_thread::sleep_for(milliseconds(200));
    }
    if (c.device_closes) device.close();
    EXPECT_TRUE(wait_shown(client, c.shown, show_limit))
        << "shown: " << shown_text(client.out()) << "\nwritten to the terminal: "
        << testing::PrintToString(client.out());
    client.type("quit\r");

    if (c.device_closes) {
        // The console is the client's own: it waits for Enter after the failure.
        EXPECT_TRUE(wait_shown(client, enter_prompt, show_limit)) << shown_text(client.out());
        client.type("\r");
        EXPECT_EQ(client.wait_exit(run_limit), 1);
        EXPECT_EQ(client.log(), "Connection closed by Jetson device\r\n\r\n");
        EXPECT_EQ(device.received(), "");
    } else {
        EXPECT_EQ(client.wait_exit(run_limit), 0);
        EXPECT_EQ(client.log(), "");
        EXPECT_EQ(device.received(), "quit");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleShows,
    testing::Values(
        // Cut inside "ü" and inside "✓".
        ShownCase{"characters_cut_across_receives",
                  {"gr\xC3", "\xBC\xC3\x9F" "e \xE2\x9C", "\x93 \u2018q\u2019 \u250C\u2500\u2510\n"},
                  false,
                  "gr\u00FC\u00DFe \u2713 \u2018q\u2019 \u250C\u2500\u2510"},
        // A stray byte, and a sequence that the next receive does not complete.
        ShownCase{"ill_formed_bytes", {"<a\xFF" "b\xC3", "(>\n"}, false, "<a\uFFFDb\uFFFD(>"},
        // Wine's console shows U+0000 as "?" (Windows' as a blank).
        ShownCase{"zero_bytes", {std::string("<a\0b", 4), std::string("\0c>\n", 4)}, false, "<a?b?c>"},
        // The connection ends in the middle of a character.
        ShownCase{"sequence_left_unfinished", {"<end\xE2\x9C"}, true, "<end\uFFFD"}),
    [](const testing::TestParamInfo<ShownCase> &info) { return info.param.name; });

// Typed lines reach the device as UTF-8, without the line end.
TEST(ConsoleInput, TypedLinesReachTheDeviceAsUtf8) {
    REQUIRE_WINE();
    FakeDevice device;
    Client client(on_console());
    ASSERT_TRUE(device.wait_connected(connect_limit));
    client.type("gr\u00FC\u00DFe \u2713\r");
    client.type("\U0001F600 \u250C\u2500\u2510\r");
    client.type("quit\r");

    EXPECT_EQ(client.wait_exit(run_limit), 0);
    EXPECT_EQ(client.log(), "");
    std::vector<FakeDevice::Burst> bursts = device.bursts();
    std::vector<std::string> lines;
    for (const FakeDevice::Burst &burst : bursts) lines.push_back(burst.bytes);
    EXPECT_EQ(lines, (std::vector<std::string>{"gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93",
                                               "\xF0\x9F\x98\x80 \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90",
                                               "quit"}));
}

struct WayOutCase {
    const char *name;
    bool device_listens;
    bool device_closes;   // before anything is typed
    std::string typed;
    std::string device_gets;
    int status;           // -1: not checked (Wine ends a Ctrl-C'd program with 0, Windows not)
    std::string log;
    bool runs_long_enough;  // to be seen with virtual terminal processing on
};

void PrintTo(const WayOutCase &c, std::ostream *os) { *os << c.name; }

class ConsoleModes : public testing::TestWithParam<WayOutCase> {};

// The client turns virtual terminal processing on while it runs, and every
// way out leaves the console's modes as they were.
TEST_P(ConsoleModes, AreRestoredOnEveryWayOut) {
    REQUIRE_WINE();
    const WayOutCase &c = GetParam();
    std::unique_ptr<FakeDevice> device;
    if (c.device_listens) device = std::make_unique<FakeDevice>();
    Client client(watched_on_console());
    if (device) {
        ASSERT_TRUE(device->wait_connected(connect_limit));
        device->send("ready\n");
        // The client is running and showing output: its console is set up.
        EXPECT_TRUE(wait_shown(client, "ready", show_limit)) << shown_text(client.out());
        if (c.device_closes) {
            device->close();
            std::this_thread::sleep_for(milliseconds(500));
        }
    }
    client.type(c.typed);

    int status = client.wait_exit(run_limit);
    ASSERT_NE(status, -1) << "still running; shown: " << shown_text(client.out());
    std::map<std::string, unsigned long> found = modes(client);
    SCOPED_TRACE(client.file(modes_report));
    ASSERT_EQ(found.count("exit"), 1u);
    if (c.status >= 0) {
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(found["exit"], static_cast<unsigned long>(c.status));
    }
    EXPECT_EQ(found["output_before"] & vt_processing, 0u);
    if (c.runs_long_enough) {
        EXPECT_EQ(found["vt_seen"], 1u);
    }
    EXPECT_EQ(found["output_after"], found["output_before"]);
    EXPECT_EQ(found["input_after"], found["input_before"]);
    EXPECT_EQ(client.log(), c.log);
    if (device) {
        if (!c.device_closes) {
            EXPECT_TRUE(device->wait_peer_closed(milliseconds(2000)));
        }
        EXPECT_EQ(device->received(), c.device_gets);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleModes,
    testing::Values(
        WayOutCase{"quit_line", true, false, "quit\r", "quit", 0, "", true},
        WayOutCase{"ctrl_z", true, false, "\x1a\r", "", 0, "", true},
        WayOutCase{"text_then_ctrl_z", true, false, "last\x1a\r", "last", 0, "", true},
        // A line cut off by Ctrl-C is not sent.
        WayOutCase{"ctrl_c", true, false, "half\x03", "", -1, "", true},
        WayOutCase{"device_closed", true, true, "late\r", "", 1,
                   "Connection closed by Jetson device\r\n\r\n", true},
        WayOutCase{"nothing_listening", false, false, "", "", 1,
                   "connect() failed. (10061)\r\n\r\n", false}),
    [](const testing::TestParamInfo<WayOutCase> &info) { return info.param.name; });

enum class Started { directly, through_cmd, through_pipes };

struct WindowCase {
    const char *name;
    Started started;      // directly: the console is the client's own
    bool device_listens;
    bool device_closes;   // before anything is typed
    PlantedLog planted_log;
    std::string typed;
    std::string message;  // shown before the client ends or asks for Enter
    int status;           // -1: not checked (Wine ends a Ctrl-C'd program with 0, Windows not)
    std::string key;      // ends the wait; empty when the client must end at once
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

class OwnWindow : public testing::TestWithParam<WindowCase> {};

// A client alone on its console (Explorer, a shortcut) waits after a failure,
// so that its window does not close before the report is read. Anywhere
// else, and after a run that ends well, it ends at once: a script never waits.
TEST_P(OwnWindow, StaysOpenAfterAFailureUntilEnter) {
    REQUIRE_WINE();
    const WindowCase &c = GetParam();
    std::unique_ptr<FakeDevice> device;
    if (c.device_listens) device = std::make_unique<FakeDevice>();
    ClientOptions options;
    if (c.started != Started::through_pipes) options = on_console();
    if (c.started == Started::through_cmd) {
        options.program = "cmd";
        options.args = {"/c", client_windows_path()};
    }
    options.planted_log = c.planted_log;
    Client client(options);
    if (device) {
        ASSERT_TRUE(device->wait_connected(connect_limit));
        if (c.device_closes) {
            device->close();
            std::this_thread::sleep_for(milliseconds(500));
        }
    }
    client.type(c.typed);

    if (c.key.empty()) {
        EXPECT_TRUE(client.ends_within(run_limit)) << "still running; shown: " << shown_text(client.out());
    } else {
        ASSERT_TRUE(wait_shown(client, enter_prompt, show_limit)) << shown_text(client.out());
        EXPECT_FALSE(client.ends_within(milliseconds(1000))) << "ended without waiting for Enter";
        client.type(c.key);
    }
    int status = client.wait_exit(run_limit);
    if (c.status >= 0) {
        EXPECT_EQ(status, c.status);
    }
    std::string shown = shown_text(client.out());
    size_t message_at = shown.find(c.message);
    size_t prompt_at = shown.find(enter_prompt);
    EXPECT_NE(message_at, std::string::npos) << shown;
    if (c.key.empty()) {
        EXPECT_EQ(prompt_at, std::string::npos) << shown;
    } else {
        EXPECT_LT(message_at, prompt_at) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnWindow,
    testing::Values(
        WindowCase{"nothing_listening", Started::directly, false, false, PlantedLog::none, "",
                   "connect() failed. (10061)", 1, "\r"},
        WindowCase{"device_closed", Started::directly, true, true, PlantedLog::none, "late\r",
                   "Connection closed by Jetson device", 1, "\r"},
        // A line typed ahead, before the failure showed, is not the Enter.
        WindowCase{"device_closed_line_typed_ahead", Started::directly, true, true, PlantedLog::none,
                   "late\rahead\r", "Connection closed by Jetson device", 1, "\r"},
        WindowCase{"log_refused", Started::directly, false, false, PlantedLog::directory, "",
                   "device-console: cannot open JetsonErr.log: ", 1, "\r"},
        WindowCase{"ctrl_c_ends_the_wait", Started::directly, false, false, PlantedLog::none, "",
                   "connect() failed. (10061)", -1, "\x03"},
        WindowCase{"nothing_listening_through_cmd", Started::through_cmd, false, false,
                   PlantedLog::none, "", "connect() failed. (10061)", 1, ""},
        WindowCase{"nothing_listening_through_pipes", Started::through_pipes, false, false,
                   PlantedLog::none, "", "connect() failed. (10061)", 1, ""},
        WindowCase{"quit_line", Started::directly, true, false, PlantedLog::none, "quit\r", "", 0, ""},
        WindowCase{"ctrl_z", Started::directly, true, false, PlantedLog::none, "\x1a\r", "", 0, ""}),
    [](const testing::TestParamInfo<WindowCase> &info) { return info.param.name; });

}  // namespace
