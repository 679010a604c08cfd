#include <gtest/gtest.h>

#include <csignal>

#include "harness.h"

int main(int argc, char **argv) {
    // Before any thread exists: a namespace is entered by the whole process
    // only while it has one thread.
    enter_private_network();
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
