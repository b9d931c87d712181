/*
 * Drives the throttle on a clock that the test sets by hand, checking the free failures, the
 * doubling delay and its ceiling, forgetting by success or by time, and the bound on keys.
 */
#include "common/util/failure_throttle.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

class Throttle : public ::testing::Test {
protected:
    double now = 1000.0;
    FailureThrottle throttle{FailureThrottle::Policy{}, [this] { return now; }};
};

TEST_F(Throttle, FreeFailuresThenADoublingDelayUpToTheCeiling) {
    for (int failure = 1; failure <= 5; ++failure) {
        EXPECT_EQ(throttle.failed("anna"), 0.0) << failure;
        EXPECT_EQ(throttle.wait_left("anna"), 0.0) << failure;
    }
    // With the default policy, the 6th to 12th failures wait 1, 2, 4, 8 and 16 seconds, then 32
    // and 64, both capped to 30.
    const double expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (const double delay : expected) {
        EXPECT_EQ(throttle.failed("anna"), delay);
        EXPECT_EQ(throttle.wait_left("anna"), delay);
        now += delay - 0.5;
        EXPECT_EQ(throttle.wait_left("anna"), 0.5);
        now += 0.5;
        EXPECT_EQ(throttle.wait_left("anna"), 0.0);
    }
    // Other keys are not slowed down.
    EXPECT_EQ(throttle.wait_left("petr"), 0.0);
    EXPECT_EQ(throttle.failed("petr"), 0.0);
}

TEST_F(Throttle, SuccessOrAQuietQuarterOfAnHourForgets) {
    for (int failure = 0; failure < 8; ++failure) {
        throttle.failed("anna");
        throttle.failed("10.0.0.7");
    }
    throttle.succeeded("anna");
    EXPECT_EQ(throttle.failures("anna"), 0);
    EXPECT_EQ(throttle.wait_left("anna"), 0.0);
    EXPECT_GT(throttle.wait_left("10.0.0.7"), 0.0);
    // 900 seconds equals forget_after, and the comparison is >=, so the key is forgotten exactly
    // here and its next failure counts as the first.
    now += 900;
    EXPECT_EQ(throttle.wait_left("10.0.0.7"), 0.0);
    EXPECT_EQ(throttle.failed("10.0.0.7"), 0.0);
    EXPECT_EQ(throttle.failures("10.0.0.7"), 1);
}

TEST_F(Throttle, MadeUpKeysCannotFillTheMemory) {
    // With max_keys 3, each new made-up key meets a full map with nothing yet stale, so the key
    // that failed least recently is dropped; target, which failed first, goes first.
    FailureThrottle small({5, 1.0, 30.0, 900.0, 3}, [this] { return now; });
    for (int failure = 0; failure < 7; ++failure) {
        small.failed("target");
    }
    for (int key = 0; key < 100; ++key) {
        now += 1;
        small.failed("made-up " + std::to_string(key));
    }
    // The oldest key made room; the newest ones are kept.
    EXPECT_EQ(small.failures("target"), 0);
    EXPECT_EQ(small.failures("made-up 99"), 1);
    EXPECT_EQ(small.failures("made-up 97"), 1);
    EXPECT_EQ(small.failures("made-up 96"), 0);
}

} // namespace
} // namespace qel
