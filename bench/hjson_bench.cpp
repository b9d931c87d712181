// Reading a plant's HJSON configuration: start-up pays it once, the Velbo bridge per start too.
#include "common/hjson/hjson.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Forty groups of four members each (a boolean with a trailing comment, an unquoted string
// containing a comma, a quoted key with an escaped-quote value, a decimal number) plus one
// multi-line string give 161 members.
std::string configuration_text() {
    std::string text = "# plant configuration\n{\n";
    for (int index = 0; index < 40; ++index) {
        const std::string n = std::to_string(index);
        text += "  module_" + n + ": true  # switch " + n + "\n";
        text += "  label_" + n + ": Plant number " + n + ", line two\n";
        text += "  'quoted " + n + "': \"text with \\\"escapes\\\"\",\n";
        text += "  precision_" + n + ": " + n + ".25\n";
    }
    text += "  note:\n    '''\n    several\n    lines\n    '''\n}\n";
    return text;
}

void BM_ParseConfiguration(benchmark::State& state) {
    const std::string text = configuration_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel::hjson::parse(text));
    }
    // Iterations times text length makes the report show parsing throughput in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfiguration);

} // namespace
