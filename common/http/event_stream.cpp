/*
 * Fans encoded server-sent events out to per-subscriber queues that share one mutex. add encodes a
 * value once and pushes the same shared string into every registered Subscriber, dropping any
 * whose queue already holds max_queued events. event_stream registers a Subscriber and wraps it in
 * a Subscription, which the returned body runs on the request's thread. The body waits on its
 * subscriber's condition variable, drains the queue under the lock and writes outside it. stop
 * marks every subscriber ended and makes later subscriptions end at once; each Subscription holds
 * the shared State, so State outlives the queue object.
 */
#include "common/http/event_stream.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace qel::http {

// Indent -1 gives compact output, so the event stays on one "data:" line. The third argument
// escapes every non-ASCII character, and the replace handler substitutes bad UTF-8 bytes instead
// of throwing.
std::string encode_event(const nlohmann::ordered_json& value) {
    return "data: " + value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) +
           "\n\n";
}

namespace {

// One subscriber's queue. `ended` is the end marker: once set, the stream sends what is still
// queued and ends.
struct Subscriber {
    // Waited on with the State's mutex, which also guards `events` and `ended`.
    std::condition_variable wake;
    std::deque<std::shared_ptr<const std::string>> events;
    bool ended = false;
};

} // namespace

// Held through a shared_ptr so that running stream bodies keep the mutex and the registry alive
// after the EventStreamQueue is destroyed.
struct EventStreamQueue::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    EventStreamOptions options;
    // Set by stop and never cleared.
    bool stopped = false;
};

namespace {

// A subscriber's place in the registry, shared by the copies of its stream's body; whichever
// comes first, the end of the body or the destruction of the last copy, removes it.
class Subscription {
public:
    // `registered` is false when the queue was already stopped; remove then does nothing.
    Subscription(std::shared_ptr<EventStreamQueue::State> state,
                 std::shared_ptr<Subscriber> subscriber, bool registered)
        : state_(std::move(state)), subscriber_(std::move(subscriber)), registered_(registered) {}
    ~Subscription() { remove(); }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void run(StreamWriter& writer, std::chrono::milliseconds keep_alive) {
        std::string pending;
        while (true) {
            bool ended = false;
            {
                std::unique_lock lock(state_->mutex);
                // With the predicate, a wake-up that comes before the wait begins, or a spurious
                // one, is not lost. After `keep_alive` with nothing queued, the wait returns and a
                // keep-alive goes out.
                subscriber_->wake.wait_for(lock, keep_alive, [this] {
                    return !subscriber_->events.empty() || subscriber_->ended;
                });
                // Every queued event is joined into one string, so a burst goes out in a single
                // write.
                for (const auto& event : subscriber_->events) {
                    pending += *event;
                }
                subscriber_->events.clear();
                ended = subscriber_->ended;
            }
            // Written outside the lock: a client that reads slowly holds up nobody else.
            if (!pending.empty()) {
                if (!writer.write(pending)) {
                    return;
                }
                pending.clear();
            } else if (!ended && !writer.write(KEEP_ALIVE)) {
                return;
            }
            // Checked after the write, so events queued before stop still reach the client.
            if (ended) {
                return;
            }
        }
    }

    // Idempotent through `registered_`, because both the end of the body and the destructor call
    // it. For a subscriber that add already dropped, the erase finds nothing, but the debug line
    // is still logged.
    void remove() {
        std::size_t remaining = 0;
        {
            const std::lock_guard lock(state_->mutex);
            if (!registered_) {
                return;
            }
            registered_ = false;
            std::erase(state_->subscribers, subscriber_);
            remaining = state_->subscribers.size();
        }
        // Logged after the lock is released.
        spdlog::debug("Removed stream (currently: {})", remaining);
    }

private:
    std::shared_ptr<EventStreamQueue::State> state_;
    std::shared_ptr<Subscriber> subscriber_;
    bool registered_; // guarded by the state's mutex
};

} // namespace

EventStreamQueue::EventStreamQueue(EventStreamOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
}

EventStreamQueue::~EventStreamQueue() = default;

// event_stream reads keep_alive once per stream, while add reads max_queued on every call.
void EventStreamQueue::set_options(EventStreamOptions options) {
    const std::lock_guard lock(state_->mutex);
    state_->options = options;
}

std::size_t EventStreamQueue::count() const {
    const std::lock_guard lock(state_->mutex);
    return state_->subscribers.size();
}

std::size_t EventStreamQueue::add(const nlohmann::ordered_json& value) {
    const auto event = std::make_shared<const std::string>(encode_event(value));
    std::size_t reached = 0;
    std::size_t dropped = 0;
    std::size_t limit = 0;
    std::size_t remaining = 0;
    {
        const std::lock_guard lock(state_->mutex);
        limit = state_->options.max_queued;
        // Dropping and delivering happen in the same pass under the lock, so every subscriber sees
        // events in the order in which add calls took the lock.
        std::erase_if(state_->subscribers, [&](const std::shared_ptr<Subscriber>& subscriber) {
            // With max_queued 3, a queue already holding 3 events is dropped on the fourth add.
            // With max_queued 0, every subscriber is dropped at the first add.
            if (subscriber->events.size() >= limit) {
                // Its client has taken nothing for a long time: what waits is of no use to
                // anybody any more, and the stream ends as soon as it gets to run.
                subscriber->events.clear();
                subscriber->ended = true;
                subscriber->wake.notify_one();
                ++dropped;
                return true;
            }
            subscriber->events.push_back(event);
            subscriber->wake.notify_one();
            ++reached;
            return false;
        });
        remaining = state_->subscribers.size();
    }
    // One warning per dropped subscriber, logged after the lock is released.
    for (std::size_t index = 0; index < dropped; ++index) {
        spdlog::warn("Dropped a stream whose client has not taken its last {} events "
                     "(currently: {})",
                     limit, remaining);
    }
    return reached;
}

void EventStreamQueue::stop() {
    const std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (const auto& subscriber : state_->subscribers) {
        subscriber->ended = true;
        subscriber->wake.notify_one();
    }
}

// When stopped, the subscriber is never registered; its body finds `ended` set and returns without
// writing.
StreamProducer EventStreamQueue::event_stream() {
    auto subscriber = std::make_shared<Subscriber>();
    std::chrono::milliseconds keep_alive{};
    bool registered = false;
    std::size_t count = 0;
    {
        const std::lock_guard lock(state_->mutex);
        keep_alive = state_->options.keep_alive;
        if (state_->stopped) {
            subscriber->ended = true;
        } else {
            state_->subscribers.push_back(subscriber);
            registered = true;
        }
        count = state_->subscribers.size();
    }
    if (registered) {
        spdlog::debug("Added stream (currently: {})", count);
    }
    // Copies of the returned std::function share this one Subscription. Its destructor removes a
    // body that never ran.
    auto subscription = std::make_shared<Subscription>(state_, std::move(subscriber), registered);
    return [subscription, keep_alive](StreamWriter& writer) {
        subscription->run(writer, keep_alive);
        subscription->remove();
    };
}

} // namespace qel::http
