/*
 * Implements the test client of an event stream. A thread runs the producer body with this object
 * as its StreamWriter. write appends under one mutex and wakes waiters through one condition
 * variable. hold, release and go_away change what the next writes do. The waits split the
 * collected text again each time they are woken.
 */
#include "common/testing/event_client.hpp"

namespace qel::testing {

namespace {

constexpr auto PATIENCE = std::chrono::seconds(30);

} // namespace

// Example: "data: a\n\n\n\n" gives the event "a" (the first "\n\n" is found at 7) and then one
// keep-alive at offset 9.
StreamText split_event_stream(const std::string& text) {
    constexpr std::string_view END = "\n\n";
    constexpr std::string_view DATA = "data: ";
    StreamText received;
    std::size_t at = 0;
    while (at < text.size()) {
        // A bare "\n\n" at an event boundary counts as a keep-alive.
        if (text.compare(at, END.size(), END) == 0) {
            ++received.keep_alives;
            at += END.size();
            continue;
        }
        const std::size_t end = text.find(END, at);
        // Text that does not start with "data: " or lacks its closing "\n\n" stops the scan; the
        // events found so far are kept.
        if (text.compare(at, DATA.size(), DATA) != 0 || end == std::string::npos) {
            received.well_formed = false;
            break;
        }
        received.events.push_back(text.substr(at + DATA.size(), end - at - DATA.size()));
        at = end + END.size();
    }
    return received;
}

// thread_ is the last member, so the mutex, condition variable and flags are constructed before
// the thread starts and uses them.
EventClient::EventClient(qel::http::StreamProducer body)
    : thread_([this, body = std::move(body)]() mutable {
          body(*this);
          // The last copy of the body goes before the client counts as ended.
          body = nullptr;
          // ended_ is set under the mutex so that wait_until_ended cannot miss the notification.
          const std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
      }) {}

// go_away comes first, so that a write woken by release fails instead of appending; join then
// waits for the body to return.
EventClient::~EventClient() {
    go_away();
    release();
    thread_.join();
}

bool EventClient::write(std::string_view data) {
    std::unique_lock lock(mutex_);
    // The count rises and waiters are woken before a held write blocks, so tests can see a write
    // that has begun but is held.
    ++writes_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    // Checked after the hold ends, so a write released by the destructor returns false without
    // appending.
    if (gone_) {
        return false;
    }
    text_.append(data);
    changed_.notify_all();
    return true;
}

void EventClient::hold() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
}

void EventClient::release() {
    const std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

void EventClient::go_away() {
    const std::lock_guard lock(mutex_);
    gone_ = true;
}

std::string EventClient::text() const {
    const std::lock_guard lock(mutex_);
    return text_;
}

int EventClient::writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

bool EventClient::wait_for_events(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The predicate splits the whole text on every wake-up.
    return changed_.wait_for(lock, PATIENCE,
                             [&] { return split_event_stream(text_).events.size() >= count; });
}

bool EventClient::wait_until_ended() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [this] { return ended_.load(); });
}

} // namespace qel::testing
