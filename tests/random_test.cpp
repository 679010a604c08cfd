// Randomized end to end: random device streams against random typed lines.
//
// DEVICE_CONSOLE_SEED    the first round's seed (round r uses seed + r); random by default
// DEVICE_CONSOLE_ROUNDS  at most this many rounds (default: as many as the budget allows)
// DEVICE_CONSOLE_BUDGET  seconds to spend (default 60)
// A failure names its round's seed: DEVICE_CONSOLE_SEED=<it> DEVICE_CONSOLE_ROUNDS=1 replays it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "harness.h"

namespace {

uint64_t setting(const char *name, uint64_t otherwise) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

struct Round {
    explicit Round(uint64_t seed) : rng(seed) {}
    std::mt19937_64 rng;

    size_t pick(size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(rng);
    }
    // Sizes spread over every order of magnitude up to `most`.
    size_t size(size_t least, size_t most) {
        size_t bits = pick(0, 16);
        return std::min(most, std::max(least, pick(0, (size_t{1} << bits))));
    }
    // Random bytes; `typed` ones are what standard input carries whole: no
    // newline and, for a Windows text-mode stream, no carriage return (taken
    // as part of a line end) and no Ctrl-Z (taken as the end of input).
    std::string bytes(size_t count, bool typed) {
        std::string made(count, '\0');
        for (char &c : made) {
            do c = static_cast<char>(pick(0, 255));
            while (typed && (c == '\n' || (platform().windows && (c == '\r' || c == '\x1a'))));
        }
        return made;
    }
};

enum class Ending { quit_line, end_of_input, device_closes, device_resets };
const char *ending_names[] = {"quit line", "end of input", "device closes", "device resets"};

void run_round(uint64_t seed) {
    Round r(seed);
    std::vector<std::string> stream(r.pick(0, 6));
    std::vector<int> pauses_ms;
    for (std::string &segment : stream) {
        segment = r.bytes(r.size(1, 65536), false);
        pauses_ms.push_back(static_cast<int>(r.pick(0, 150)));
    }
    std::vector<std::string> lines(r.pick(0, 4));
    for (std::string &line : lines) {
        line = r.bytes(r.size(0, 65536), true);
        if (line.compare(0, 4, "quit") == 0) line[0] = 'Q';
    }
    Ending ending = static_cast<Ending>(r.pick(0, 3));
    std::string quit_line = "quit" + r.bytes(r.pick(0, 64), true);
    SCOPED_TRACE(testing::Message() << stream.size() << " device segments, " << lines.size()
                                    << " lines, ending: " << ending_names[static_cast<int>(ending)]);

    FakeDevice device;
    Client client;
    ASSERT_TRUE(device.wait_connected(milliseconds(10000)));
    std::thread player([&] {
        for (size_t i = 0; i < stream.size(); ++i) {
            device.send(stream[i]);
            std::this_thread::sleep_for(milliseconds(pauses_ms[i]));
        }
    });
    // When the device ends the connection, it does so after a random number
    // of the lines have reached it; the rest are typed afterwards.
    bool device_ends = ending == Ending::device_closes || ending == Ending::device_resets;
    size_t before_end = device_ends ? r.pick(0, lines.size()) : lines.size();
    std::string typed_bytes;
    std::vector<std::string> device_gets;
    for (size_t i = 0; i < before_end; ++i) {
        client.type(lines[i] + "\n");
        typed_bytes += lines[i];
        if (!lines[i].empty()) device_gets.push_back(lines[i]);
    }
    player.join();
    std::string shown;
    for (const std::string &segment : stream) shown += segment;
    EXPECT_TRUE(client.wait_output_size(platform().console(shown).size(), milliseconds(30000)));
    EXPECT_TRUE(device.wait_received(typed_bytes.size(), milliseconds(300 * lines.size() + 10000)));

    int status = 0;
    std::string log;
    switch (ending) {
        case Ending::quit_line:
            client.type(quit_line + "\nnever sent\n");
            device_gets.push_back(quit_line);
            break;
        case Ending::end_of_input:
            client.end_input();
            break;
        case Ending::device_closes:
        case Ending::device_resets:
            if (ending == Ending::device_resets) {
                device.drain();
                device.reset();
            } else {
                device.close();
            }
            std::this_thread::sleep_for(milliseconds(400));
            // The first line read after the end is refused, empty or not.
            for (size_t i = before_end; i < lines.size(); ++i) client.type(lines[i] + "\n");
            client.type("never sent\n");
            status = 1;
            log = "Connection closed by Jetson device\n\n";
            break;
    }

    EXPECT_EQ(client.wait_exit(milliseconds(30000)), status);
    shown = platform().console(shown);
    log = platform().console(log);
    std::string out = client.out();
    EXPECT_EQ(out.size(), shown.size() + log.size());
    EXPECT_TRUE(out == shown + log) << "standard output is not the device's bytes";
    EXPECT_EQ(client.log(), log);
    EXPECT_EQ(client.err(), "");

    std::vector<FakeDevice::Burst> bursts = device.bursts();
    ASSERT_EQ(bursts.size(), device_gets.size());
    for (size_t i = 0; i < bursts.size(); ++i) {
        EXPECT_TRUE(bursts[i].bytes == device_gets[i]) << "line " << i << " arrived changed";
        if (i > 0) {
            EXPECT_GE(bursts[i].first - bursts[i - 1].first, milliseconds(240))
                << "line " << i << " came too soon";
        }
    }
}

TEST(Randomized, DeviceStreamsAndTypedLinesPassThroughExactly) {
    REQUIRE_PRIVATE_NETWORK();
    uint64_t seed = setting("DEVICE_CONSOLE_SEED", std::random_device{}());
    uint64_t rounds = setting("DEVICE_CONSOLE_ROUNDS", UINT64_MAX);
    auto budget = std::chrono::seconds(setting("DEVICE_CONSOLE_BUDGET", 60));
    std::cout << "seed " << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));

    auto start = Clock::now();
    uint64_t round = 0;
    for (; round < rounds && Clock::now() - start < budget; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round << ": replay with DEVICE_CONSOLE_SEED="
                                        << seed + round << " DEVICE_CONSOLE_ROUNDS=1");
        run_round(seed + round);
        if (HasFailure()) break;
    }
    std::cout << "rounds " << (HasFailure() ? round + 1 : round) << " from seed " << seed << std::endl;
}

}  // namespace
