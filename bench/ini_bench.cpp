// Reading and writing plant files: a document of 500 sections, the size of a full material list.
#include "common/ini/ini.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

namespace {

// Builds a 500-section material list in memory, each section holding an integer, two strings, two
// reals and a boolean. It then times writing the list to a string stream, and parsing it from a
// temporary file that is written once before the timed loop.
qel::ini::QelConfigParser material_list() {
    qel::ini::QelConfigParser parser;
    for (int index = 0; index < 500; ++index) {
        const std::string section = "Material" + std::to_string(index);
        parser.add_section(section);
        parser.set(section, "ID", static_cast<long long>(index));
        parser.set(section, "Name", "Kamenivo 0-4 těžené " + std::to_string(index));
        parser.set(section, "Type", "Aggregate");
        parser.set(section, "Humidity", 3.25);
        parser.set(section, "Density", 2650.0);
        parser.set(section, "Enabled", true);
    }
    return parser;
}

void BM_WriteMaterialList(benchmark::State& state) {
    const auto parser = material_list();
    for (auto _ : state) {
        std::ostringstream out;
        parser.write(out);
        // str() copies the whole written text, so that copy is timed in each iteration.
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_WriteMaterialList);

// From the Windows-1250 file, as the server reads the controller's files.
void BM_ReadMaterialList(benchmark::State& state) {
    const std::string file_name =
        (std::filesystem::temp_directory_path() / "qel_bench_material.ini").string();
    // Written once outside the loop, so each iteration times only opening and parsing the same
    // file.
    material_list().write_file(file_name);
    for (auto _ : state) {
        const qel::ini::QelConfigParser parser(file_name);
        benchmark::DoNotOptimize(parser.sections());
    }
    std::filesystem::remove(file_name);
}
BENCHMARK(BM_ReadMaterialList);

} // namespace
