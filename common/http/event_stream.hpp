// Server-sent events fanned out to every connected subscriber: the registry of the streams, the
// encoding of one event and the body of one stream with its keep-alive.
#pragma once

#include "common/http/message.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qel::http {

// What an idle stream sends to keep its connection open and to find out that its client has
// gone.
inline constexpr std::string_view KEEP_ALIVE = "\n\n";

// "data: " + the value as compact JSON (no blanks after "," and ":", every character outside
// ASCII as a \u escape) + two line feeds. Text that is not UTF-8 has its bad bytes replaced.
std::string encode_event(const nlohmann::ordered_json& value);

struct EventStreamOptions {
    // How long a stream waits for an event before it sends a keep-alive.
    std::chrono::milliseconds keep_alive{10000};
    // Events that may wait for one subscriber. A subscriber whose client takes nothing (it
    // stopped reading, or its connection hangs) is dropped with a WARNING when one more event
    // comes, so that it cannot grow the server's memory without bound.
    std::size_t max_queued = 1000;
};

// The registry of subscribers, each a first-in first-out queue of encoded events read by its
// own stream. One lock guards the registry and the queues; putting into a queue never blocks,
// so a slow client never holds up the producers. Every subscriber receives the events added
// after it subscribed, in the order in which `add` was called, each once.
class EventStreamQueue {
public:
    explicit EventStreamQueue(EventStreamOptions options = {});
    // Open streams end by themselves: each keeps what it needs alive.
    ~EventStreamQueue();

    EventStreamQueue(const EventStreamQueue&) = delete;
    EventStreamQueue& operator=(const EventStreamQueue&) = delete;

    // Applies to streams opened from now on.
    void set_options(EventStreamOptions options);

    // The number of subscribers.
    std::size_t count() const;

    // Encodes the value once and puts the same bytes into every subscriber's queue; returns the
    // number of subscribers it reached (0: dropped, nobody listens).
    std::size_t add(const nlohmann::ordered_json& value);

    // Ends every open stream once it has sent what was queued before; streams opened later end
    // at once. For the shutdown: it cannot be undone.
    void stop();

    // Subscribes at once (debug log "Added stream (currently: <n>)") and returns the body of
    // the stream: it sends every event as it comes and a keep-alive whenever it has waited
    // `keep_alive` for one, and returns when the queue is stopped, its subscriber is dropped or
    // a write fails because the client has gone. The subscriber is removed when the body
    // returns, or when it is destroyed without having run (debug log
    // "Removed stream (currently: <n>)").
    StreamProducer event_stream();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace qel::http
