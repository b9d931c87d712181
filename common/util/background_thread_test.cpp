/*
 * Checks that an exception escaping the body is logged once at CRITICAL with its type and message,
 * and that alive() follows the body's run.
 */
#include "common/testing/test_support.hpp"
#include "common/util/background_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qel {
namespace {

TEST(BackgroundThread, EscapingExceptionIsLoggedAndEndsTheThread) {
    qel::testing::LogCapture log;
    BackgroundThread thread("web", [] { throw std::runtime_error("socket gone"); });
    thread.join();
    EXPECT_FALSE(thread.alive());
    ASSERT_EQ(log.lines().size(), 1U);
    // The prefix is 43 characters long, so the exception text that follows it is not compared.
    EXPECT_EQ(log.lines()[0].substr(0, 43), "CRITICAL: unhandled exception in thread web");
    EXPECT_TRUE(log.contains("std::runtime_error: socket gone"));
}

TEST(BackgroundThread, AliveWhileRunning) {
    std::atomic<bool> release{false};
    BackgroundThread thread("worker", [&] {
        // The body spins until the test releases it, so alive() is checked while the body still
        // runs.
        while (!release) {
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(thread.alive());
    release = true;
    thread.join();
    EXPECT_FALSE(thread.alive());
}

} // namespace
} // namespace qel
