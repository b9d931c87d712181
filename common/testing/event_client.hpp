// An in-process client of an event stream, for the tests of the streams and of what produces
// their events: it runs the stream's body on a thread of its own, as a request thread would,
// and keeps what the body wrote.
#pragma once

#include "common/http/message.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

// A stream's bytes split into its events (the text after "data: ") and keep-alives; not
// well formed when anything else turns up.
struct StreamText {
    std::vector<std::string> events;
    int keep_alives = 0;
    bool well_formed = true;
};

StreamText split_event_stream(const std::string& text);

class EventClient : public qel::http::StreamWriter {
public:
    explicit EventClient(qel::http::StreamProducer body);
    // Goes away and waits until the body has returned, which it does at its next write: tests
    // keep the keep-alive short or stop the queue first.
    ~EventClient() override;
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;

    // Holds every write from now on until release(), as a client that stops reading.
    void hold();
    void release();
    // Every write from now on fails, as when the client has closed its connection.
    void go_away();

    std::string text() const;
    StreamText received() const { return split_event_stream(text()); }
    // Writes begun, held ones included.
    int writes() const;
    bool ended() const { return ended_.load(); }

    // Waits (at most 30 seconds) until `count` events have arrived; false on a time-out.
    bool wait_for_events(std::size_t count) const;
    // Waits (at most 30 seconds) until the body has returned.
    bool wait_until_ended() const;

    bool write(std::string_view data) override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    int writes_ = 0;
    bool holding_ = false;
    bool gone_ = false;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

} // namespace qel::testing
