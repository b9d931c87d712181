/*
 * Tests EventStreamQueue end to end. Each test opens streams through EventClient, adds events, and
 * checks the events, keep-alives and log lines the clients receive. The cases cover byte-exact
 * encoding, order under concurrent producers, when a subscription starts, keep-alives, stop, a
 * client that goes away, a body that never runs, and the max_queued drop. hold and release stall
 * one client's writes, so that its queue can be made to grow while another client keeps reading.
 */
#include "common/http/event_stream.hpp"
#include "common/testing/event_client.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qel::testing::EventClient;
using qel::testing::LogCapture;
using qel::testing::wait_until;

// A stream of the queue with its client, on a thread of its own as on a request thread.
std::unique_ptr<EventClient> open_stream(EventStreamQueue& queue) {
    return std::make_unique<EventClient>(queue.event_stream());
}

// The producer number is the last part of the url; the order test reads it back from offset 22.
Json job(int producer, int sequence) {
    return {{"url", "/print/delivery_sheet/" + std::to_string(producer)}, {"seq", sequence}};
}

TEST(EventStream, EncodesAnEventByteForByte) {
    const Json print_job = {{"url", "/print/delivery_sheet/5"},
                            {"doPrint", true},
                            {"printCopies", 2},
                            {"doSave", false},
                            {"saveName", "dodací_list 5"}};
    EXPECT_EQ(encode_event(print_job),
              "data: {\"url\":\"/print/delivery_sheet/5\",\"doPrint\":true,\"printCopies\":2,"
              "\"doSave\":false,\"saveName\":\"dodac\\u00ed_list 5\"}\n\n");
    EXPECT_EQ(encode_event({{"saveName", nullptr}, {"emoji", "\xF0\x9F\x9A\x9A"}}),
              "data: {\"saveName\":null,\"emoji\":\"\\ud83d\\ude9a\"}\n\n");
    // Bytes that are no UTF-8 cannot stop the job: they are replaced.
    EXPECT_EQ(encode_event({{"saveName", "a\xFFz"}}), "data: {\"saveName\":\"a\\ufffdz\"}\n\n");
}

TEST(EventStream, EveryStreamGetsEveryEventInOrderExactlyOnce) {
    constexpr int STREAMS = 20;
    constexpr int PRODUCERS = 4;
    constexpr int EVENTS_EACH = 50;
    // 4 producers × 50 events = 200 events that every stream must receive.
    constexpr std::size_t ALL = PRODUCERS * EVENTS_EACH;
    EventStreamQueue queue;
    std::vector<std::unique_ptr<EventClient>> clients;
    for (int index = 0; index < STREAMS; ++index) {
        clients.push_back(open_stream(queue));
    }
    ASSERT_EQ(queue.count(), static_cast<std::size_t>(STREAMS));

    std::vector<std::thread> producers;
    std::atomic<int> reached_all{0};
    for (int producer = 0; producer < PRODUCERS; ++producer) {
        producers.emplace_back([&, producer] {
            for (int sequence = 0; sequence < EVENTS_EACH; ++sequence) {
                // Counts only the adds that reached all 20 streams. With 200 events against the
                // default max_queued of 1000 and no stop, no stream is dropped, so every add
                // should count.
                reached_all += queue.add(job(producer, sequence)) == STREAMS ? 1 : 0;
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(reached_all.load(), static_cast<int>(ALL));
    for (const auto& client : clients) {
        // Waiting for all 200 events first means that stop cannot end a stream before its queue
        // has been delivered.
        ASSERT_TRUE(client->wait_for_events(ALL));
    }
    queue.stop();
    for (const auto& client : clients) {
        ASSERT_TRUE(client->wait_until_ended());
    }
    // Each body calls remove after run returns, which empties the registry.
    EXPECT_EQ(queue.count(), 0u);

    const qel::testing::StreamText first = clients.front()->received();
    ASSERT_TRUE(first.well_formed);
    // Each producer's events in the order it produced them, each once.
    std::vector<int> next(PRODUCERS, 0);
    for (const std::string& event : first.events) {
        const Json value = Json::parse(event);
        // "/print/delivery_sheet/" is 22 characters, so the rest is the producer number.
        const int producer = std::stoi(value["url"].get<std::string>().substr(22));
        // Producers interleave freely, so only the order within each producer is checked;
        // next[producer] is the sequence expected next from it.
        EXPECT_EQ(value["seq"].get<int>(), next[producer]++) << event;
    }
    EXPECT_EQ(next, std::vector<int>(PRODUCERS, EVENTS_EACH));
    // Every stream got the same events in the same order.
    for (const auto& client : clients) {
        // Each add appends to every queue under one lock, so all streams see the same
        // interleaving.
        EXPECT_EQ(client->received().events, first.events);
    }
}

TEST(EventStream, AStreamOpenedAfterAnEventDoesNotGetIt) {
    EventStreamQueue queue;
    // With no subscriber, the event reaches nobody and add returns 0.
    EXPECT_EQ(queue.add(job(0, 0)), 0u) << "nobody listens: dropped";
    const auto early = open_stream(queue);
    EXPECT_EQ(queue.add(job(1, 1)), 1u);
    const auto late = open_stream(queue);
    // Both streams are registered now.
    EXPECT_EQ(queue.add(job(2, 2)), 2u);
    queue.stop();
    ASSERT_TRUE(early->wait_until_ended());
    ASSERT_TRUE(late->wait_until_ended());
    EXPECT_EQ(early->received().events,
              std::vector<std::string>({job(1, 1).dump(), job(2, 2).dump()}));
    EXPECT_EQ(late->received().events, std::vector<std::string>({job(2, 2).dump()}));
}

TEST(EventStream, AnIdleStreamSendsKeepAlives) {
    // A 10 ms keep-alive, so three keep-alives arrive after about 30 ms idle.
    EventStreamQueue queue({10ms, 1000});
    const auto client = open_stream(queue);
    ASSERT_TRUE(wait_until([&] { return client->received().keep_alives >= 3; }));
    queue.add(job(0, 0));
    ASSERT_TRUE(client->wait_for_events(1));
    queue.stop();
    ASSERT_TRUE(client->wait_until_ended());
    // Keep-alives sent between events must not break the event format.
    EXPECT_TRUE(client->received().well_formed) << client->text();
}

TEST(EventStream, StopEndsEveryStreamAfterWhatWasQueuedAndLaterStreamsAtOnce) {
    LogCapture log;
    EventStreamQueue queue;
    const auto held = open_stream(queue);
    const auto free = open_stream(queue);
    held->hold();
    // Both streams are registered synchronously by event_stream, so the count in the log is 2
    // before any event is sent.
    EXPECT_TRUE(log.contains("DEBUG: Added stream (currently: 2)"));
    queue.add(job(0, 0));
    // The held stream is stuck inside its first write, so the next event waits in its queue.
    ASSERT_TRUE(wait_until([&] { return held->writes() == 1; }));
    queue.add(job(0, 1));
    // stop sets `ended` while one event is still queued for the held stream. After release, run
    // drains that event before returning, so both streams get 2.
    queue.stop();
    held->release();
    ASSERT_TRUE(held->wait_until_ended());
    ASSERT_TRUE(free->wait_until_ended());
    EXPECT_EQ(held->received().events.size(), 2u);
    EXPECT_EQ(free->received().events.size(), 2u);
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_TRUE(log.contains("DEBUG: Removed stream (currently: 0)"));

    // After stop, event_stream registers nothing, so the body ends without output and add reaches
    // 0 streams.
    const auto after_stop = open_stream(queue);
    ASSERT_TRUE(after_stop->wait_until_ended());
    EXPECT_EQ(after_stop->text(), "");
    EXPECT_EQ(queue.add(job(0, 2)), 0u);
}

TEST(EventStream, AClientThatWentAwayIsRemovedAtTheNextKeepAlive) {
    LogCapture log;
    EventStreamQueue queue({20ms, 1000});
    const auto client = open_stream(queue);
    ASSERT_EQ(queue.count(), 1u);
    // No event is added; the stream notices that the client is gone only when its next 20 ms
    // keep-alive write fails.
    client->go_away();
    // Noticed with no event to send.
    ASSERT_TRUE(client->wait_until_ended());
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_TRUE(log.contains("DEBUG: Removed stream (currently: 0)"));
}

TEST(EventStream, ABodyThatNeverRunsLeavesNoSubscriber) {
    EventStreamQueue queue;
    {
        const StreamProducer body = queue.event_stream();
        // The copy shares the body's Subscription, so the subscriber stays registered until both
        // are destroyed.
        const StreamProducer copy = body;
        EXPECT_EQ(queue.count(), 1u);
    }
    // Destroying the last copy runs the Subscription destructor, which removes the subscriber.
    EXPECT_EQ(queue.count(), 0u);
}

TEST(EventStream, ASubscriberThatTakesNothingIsDroppedPastTheLimit) {
    LogCapture log;
    // max_queued 3. The 10 s keep-alive keeps idle writes out of the test's timing.
    EventStreamQueue queue({10s, 3});
    const auto stuck = open_stream(queue);
    const auto reading = open_stream(queue);
    stuck->hold();
    queue.add(job(0, 0));
    // The stuck client's stream hangs in its first write; three events may wait behind it.
    ASSERT_TRUE(wait_until([&] { return stuck->writes() == 1; }));
    // The reading client takes each event before the next is added, so that only the stuck
    // client's queue grows, however slowly the machine runs the reader.
    ASSERT_TRUE(reading->wait_for_events(1));
    for (int sequence = 1; sequence <= 3; ++sequence) {
        // The stuck queue grows to 1, 2, then 3 events. It is not over the limit yet, so both
        // streams are reached.
        EXPECT_EQ(queue.add(job(0, sequence)), 2u);
        ASSERT_TRUE(reading->wait_for_events(sequence + 1));
    }
    EXPECT_FALSE(log.contains("WARNING"));
    // The stuck queue already holds 3 = max_queued, so it is dropped and only the reading stream
    // is reached.
    EXPECT_EQ(queue.add(job(0, 4)), 1u);
    EXPECT_EQ(queue.count(), 1u);
    EXPECT_TRUE(log.contains(
        "WARNING: Dropped a stream whose client has not taken its last 3 events (currently: 1)"));

    // Released, the dropped stream ends without sending what had waited.
    stuck->release();
    ASSERT_TRUE(stuck->wait_until_ended());
    // Only the event it was writing when held gets through; dropping cleared the three that
    // waited.
    EXPECT_EQ(stuck->received().events.size(), 1u);
    // The reading stream received sequences 0 to 4.
    ASSERT_TRUE(reading->wait_for_events(5));
    queue.stop();
}

} // namespace
} // namespace qel::http
