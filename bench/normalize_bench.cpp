// Normalising search texts: the re-indexer refreshes every searchable row every four hours and
// the lists sort by normalised names, so a plant's whole master data passes through here.
#include "common/text/normalize.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Generates 100,000 texts deterministically and times normalize_text over all of them in each
// iteration, reporting texts and bytes per second. The texts rotate through three shapes: a
// surname company with a company form and an eight-digit number, a construction site with town and
// house number padded by blanks, and a recipe name taken as it stands.
constexpr size_t TEXT_COUNT = 100'000;

// Customer names, construction sites and recipe names as dispatchers type them, with Czech
// diacritics, varying case and stray blanks.
std::vector<std::string> realistic_texts() {
    const std::array<const char*, 12> surnames = {"Dvořák",  "Novotný",  "Černý",   "Procházková",
                                                  "Kučera",  "Veselý",   "Horák",   "Němec",
                                                  "Pokorný", "Marešová", "Růžička", "Šťastný"};
    const std::array<const char*, 6> company_forms = {"s.r.o.", "a.s.", "spol. s r.o.",
                                                      "v.o.s.", "k.s.", ""};
    const std::array<const char*, 10> towns = {"Praha 4 – Chodov",
                                               "Brno-Žabovřesky",
                                               "České Budějovice",
                                               "Ústí nad Labem",
                                               "Hradec Králové",
                                               "Plzeň",
                                               "Třebíč",
                                               "Žďár nad Sázavou",
                                               "Kolín",
                                               "Říčany"};
    const std::array<const char*, 8> sites = {"Rodinný dům",     "Bytový dům",   "Hala",
                                              "Přístavba školy", "Oprava mostu", "Základová deska",
                                              "Opěrná zeď",      "Garáž"};
    const std::array<const char*, 8> recipes = {
        "Beton C25/30 XC2 Dmax 16 S3", "C 30/37 XF4 – provzdušněný", "Potěr CEMENTOVÝ 25 MPa",
        "Beton C16/20 X0 Dmax 22",     "Lehčený beton LC 12/13",     "Stříkaný beton SB 25/30",
        "C20/25  XC1  S4  Cl 0,4",     "Směs pro šachtice ½ m³"};
    std::vector<std::string> texts;
    texts.reserve(TEXT_COUNT);
    // A fixed seed, so every run normalises the same texts and timings compare between runs.
    std::uint32_t state = 12345;
    // A linear congruential step that wraps modulo 2^32 through unsigned arithmetic; the low eight
    // bits are shifted away before reducing to the bound, because the low bits of such a generator
    // repeat with short periods.
    const auto next = [&state](size_t bound) {
        state = state * 1664525U + 1013904223U;
        return static_cast<size_t>(state >> 8) % bound;
    };
    while (texts.size() < TEXT_COUNT) {
        // texts.size() % 3 picks the shape, so each shape makes up a third of the set; e.g. with 3
        // texts already built, the next one is a company name.
        switch (texts.size() % 3) {
        case 0:
            texts.push_back(std::string(surnames[next(surnames.size())]) + " Stavby " +
                            company_forms[next(company_forms.size())] + "  IČO " +
                            std::to_string(10'000'000 + next(89'999'999)));
            break;
        case 1:
            texts.push_back(std::string(" ") + sites[next(sites.size())] + " " +
                            towns[next(towns.size())] + ", č.p. " + std::to_string(1 + next(2500)) +
                            " ");
            break;
        default:
            texts.push_back(recipes[next(recipes.size())]);
            break;
        }
    }
    return texts;
}

void BM_NormalizeRealisticTexts(benchmark::State& state) {
    const std::vector<std::string> texts = realistic_texts();
    // Summed once outside the timed loop, since every iteration normalises the same texts.
    size_t bytes = 0;
    for (const auto& text : texts) {
        bytes += text.size();
    }
    for (auto _ : state) {
        for (const auto& text : texts) {
            benchmark::DoNotOptimize(qel::text::normalize_text(text));
        }
    }
    // Both counters scale with the iteration count, so the report shows texts and bytes normalised
    // per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NormalizeRealisticTexts)->Unit(benchmark::kMillisecond);

} // namespace
