// Slows down repeated failures per key (a user name, a client address): the first few failures
// in a row are free, then each further attempt must wait a delay that doubles with every failure,
// up to a ceiling, counted from the last failure. A key quiet for long enough is forgotten, and
// the number of keys is bounded, so that made-up keys cannot fill the memory. Thread safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qel {

class FailureThrottle {
public:
    struct Policy {
        int free_failures = 5;
        double first_delay = 1.0; // seconds
        double max_delay = 30.0;
        double forget_after = 900.0;
        std::size_t max_keys = 10000;
    };
    // Seconds on a steady clock.
    using Clock = std::function<double()>;

    explicit FailureThrottle(Policy policy, Clock clock = {});

    // Seconds the key must still wait before its next attempt; 0 when it may try now.
    double wait_left(const std::string& key);
    // Records a failure of the key; the delay that its next attempt must now wait (0 while the
    // failures are still free).
    double failed(const std::string& key);
    // Failures in a row of the key.
    int failures(const std::string& key);
    // Forgets the key's failures.
    void succeeded(const std::string& key);
    void clear();

private:
    struct Entry {
        int failures = 0;
        double last_failure = 0.0;
    };
    double delay_of(const Entry& entry) const;
    void forget_stale(double now);

    Policy policy_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace qel
