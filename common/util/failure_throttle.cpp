/*
 * Keeps one Entry per key, holding its failure count and last failure time, all under one mutex.
 * failed() raises the count, delay_of() turns the count into a wait, and wait_left() counts that
 * wait from the last failure. Entries quiet for forget_after seconds are dropped when they are
 * next touched, or swept when a new key meets a full map.
 */
#include "common/util/failure_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qel {

namespace {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

FailureThrottle::FailureThrottle(Policy policy, Clock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

double FailureThrottle::delay_of(const Entry& entry) const {
    // With the default policy, the 6th failure gives over 1 and a delay of 1 s, the 8th gives over
    // 3 and 4 s, and the 11th gives 32 s, capped to 30.
    const int over = entry.failures - policy_.free_failures;
    if (over <= 0) {
        return 0.0;
    }
    // Doubling from the first delay; the exponent is bounded so that it cannot overflow.
    return std::min(policy_.max_delay, policy_.first_delay * std::exp2(std::min(over - 1, 60)));
}

void FailureThrottle::forget_stale(double now) {
    std::erase_if(entries_, [&](const auto& entry) {
        return now - entry.second.last_failure >= policy_.forget_after;
    });
}

double FailureThrottle::wait_left(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return 0.0;
    }
    const double now = clock_();
    // A key quiet for forget_after seconds or more counts as unknown and is removed here.
    if (now - found->second.last_failure >= policy_.forget_after) {
        entries_.erase(found);
        return 0.0;
    }
    // The wait ends at last_failure plus the delay; once the clock has passed that point, the
    // result is held at 0.
    return std::max(0.0, found->second.last_failure + delay_of(found->second) - now);
}

double FailureThrottle::failed(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const double now = clock_();
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // Stale keys are swept only when a new key arrives at a full map.
        if (entries_.size() >= policy_.max_keys) {
            forget_stale(now);
        }
        if (entries_.size() >= policy_.max_keys) {
            // Still full: the key failed least recently makes room.
            entries_.erase(std::min_element(
                entries_.begin(), entries_.end(), [](const auto& left, const auto& right) {
                    return left.second.last_failure < right.second.last_failure;
                }));
        }
        found = entries_.emplace(key, Entry{}).first;
    } else if (now - found->second.last_failure >= policy_.forget_after) {
        // A failure after a long quiet restarts the count at one instead of continuing the old
        // run.
        found->second = Entry{};
    }
    ++found->second.failures;
    found->second.last_failure = now;
    return delay_of(found->second);
}

int FailureThrottle::failures(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found == entries_.end() ? 0 : found->second.failures;
}

void FailureThrottle::succeeded(const std::string& key) {
    const std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void FailureThrottle::clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace qel
