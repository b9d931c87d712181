// The print queue's fan-out: one job added while N print clients are connected, their streams
// draining on threads of their own as the request threads do. What a producer (a request, the
// main loop filing a report) waits for per job.
#include "common/http/event_stream.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// A client that takes everything at once.
class DrainingClient : public qel::http::StreamWriter {
public:
    bool write(std::string_view data) override {
        bytes_ += data.size();
        return true;
    }

private:
    std::size_t bytes_ = 0;
};

void BM_AddJobToConnectedStreams(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    qel::http::EventStreamQueue queue({std::chrono::milliseconds(10000), 1000000});
    std::vector<DrainingClient> clients(streams);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < streams; ++index) {
        threads.emplace_back(
            [body = queue.event_stream(), &client = clients[index]]() mutable { body(client); });
    }
    const nlohmann::ordered_json job = {{"url", "/print/delivery_sheet/12345"},
                                        {"doPrint", true},
                                        {"printCopies", 2},
                                        {"doSave", true},
                                        {"saveName", "delivery_sheet_4711_3"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.add(job));
    }
    queue.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddJobToConnectedStreams)->Arg(1)->Arg(20)->Arg(100)->UseRealTime();

} // namespace
