// The unit tests cross-built for Windows, under Wine.
// Only under Wine; the native runner skips these.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace {

#define REQUIRE_WINE()                                                        \
    do {                                                                      \
        if (!platform().windows) GTEST_SKIP() << "for the .exe under Wine only"; \
        REQUIRE_PRIVATE_NETWORK();                                            \
    } while (0)

std::string setting(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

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

}  // namespace
