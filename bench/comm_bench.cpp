// Reading one batch report of 40 material lines, the way the server files each be2 file.
#include "common/comm/records.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

namespace {

// Builds one report of five bracketed sections (Order, Recipe, Batch_Request, Batch_Evidence1,
// Batch_Evidence2), separated by blank lines, with the material keys of the first three sections
// filled in by the loop below.
std::string be2_text() {
    std::string text = "[Order]\nID=12\nNumber=1234\nt=1719813909\n\n[Recipe]\nID=3\n";
    std::string request = "[Batch_Request]\nID=12\nt=1719813909\nSequence=1\nTotal=3\n"
                          "Volume=2.5\nWater_Corection=1,5\n";
    std::string evidence1 = "[Batch_Evidence1]\nID=12\nDate=01.07.2024\nTime=8:06:09\n"
                            "Water_Correction=1.5\nProductionMode=AUTO\n";
    const char* classes[] = {"Aggregate", "Addition", "Admixture", "Cement", "Water"};
    for (int line = 0; line < 40; ++line) {
        const std::string prefix =
            std::string(classes[line % 5]) + std::to_string(line / 5 + 1) + "_";
        // Weights appear with a decimal comma here and with a point in the later sections, so the
        // parsed text holds both forms.
        text += prefix + "Name=Material " + std::to_string(line) + "\n" + prefix +
                "Weight=850,5\n" + prefix + "ID=" + std::to_string(line + 100) + "\n";
        request += prefix + "Weight=283.5\n" + prefix + "Humidity=3.1\n" + prefix + "Bin=2\n";
        evidence1 += prefix + "Weight=284\n" + prefix + "Humidity=3.2\n";
    }
    return text + "\n" + request + "\n" + evidence1 +
           "\n[Batch_Evidence2]\nID=12\nDate=01.07.2024\nTime=8:07\nTotal=3\nVolume=2.5\n"
           "Moisture=4,1\n";
}

void BM_ReadBe2File(benchmark::State& state) {
    // The file is written once before the timed loop and removed after it, so each iteration times
    // only opening and parsing the file and building the five records.
    const auto file_name = std::filesystem::temp_directory_path() / "qel_bench_40_lines.be2";
    std::ofstream(file_name, std::ios::binary) << be2_text();
    for (auto _ : state) {
        // The parser is built inside the loop, so reading the file from disk is part of every
        // measured iteration.
        const qel::ini::QelConfigParser ini(file_name.string());
        // DoNotOptimize keeps each record's construction from being dropped as an unused result.
        benchmark::DoNotOptimize(qel::comm::order_from_ini(ini));
        benchmark::DoNotOptimize(qel::comm::recipe_from_ini(ini));
        benchmark::DoNotOptimize(qel::comm::batch_request_from_ini(ini));
        benchmark::DoNotOptimize(qel::comm::batch_evidence1_from_ini(ini));
        benchmark::DoNotOptimize(qel::comm::batch_evidence2_from_ini(ini));
    }
    std::filesystem::remove(file_name);
}
BENCHMARK(BM_ReadBe2File);

} // namespace
