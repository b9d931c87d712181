// plant_simulator: plays the plant's batching controller beside the server on an installation
// root (see simulator.hpp for what it answers and README.md of tools/ for its options).
#include "common/text/number_text.hpp"
#include "tools/plant_simulator/simulator.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set only by on_signal and read by the main loop between ticks, so SIGINT or SIGTERM ends the
// loop after the current tick and its sleep, and the run still ends with status 0.
volatile std::sig_atomic_t stop_flag = 0;

// The handler only stores the flag. Nothing else is done here, because the report writing has to
// finish outside the signal context.
extern "C" void on_signal(int /*signal*/) {
    stop_flag = 1;
}

// Seconds since the epoch, with fractions. The simulator compares every step's due time against
// this value, so step_seconds and start_delay are in the same unit.
double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* USAGE = R"(usage: plant_simulator [options]
  --root PATH          installation root (default: $QELDISPATCH_ROOT, else /vantor/)
  --orders PATH        folder of the order and cancel files (default: ROOT/comm/dis_man)
  --reports PATH       folder the reports go to (default: ROOT/comm/man_dis)
  --step SECONDS       pause between two reports of an order, 0 for at once (default 1)
  --start-delay SECONDS  pause between acceptance and production start (default 0)
  --mixer-volume M3    largest batch when the recipe names no limit (default 2.5)
  --truck-volume M3    truck of a continuous order (default 8)
  --deviation SHARE    largest relative deviation of a dosed weight (default 0.02)
  --fault-rate SHARE   share of reports written half first or with a broken copy (default 0)
  --seed NUMBER        seed of the random numbers (default 1)
  --until-idle         end once every order taken so far is answered
)";

// Accepts any number of 0 or more, including 0. Text that does not parse, or a negative value,
// prints the usage and exits with status 1.
double number_option(const std::string& name, const std::string& text) {
    const auto value = qel::text::parse_real(text);
    if (!value || *value < 0.0) {
        std::cerr << "plant_simulator: " << name << " needs a number of 0 or more, not '" << text
                  << "'\n"
                  << USAGE;
        std::exit(1);
    }
    return *value;
}

} // namespace

int main(int argc, char** argv) {
    // An empty QELDISPATCH_ROOT counts as unset, so the root falls back to /vantor/.
    const char* root_variable = std::getenv("QELDISPATCH_ROOT");
    std::string root =
        root_variable != nullptr && *root_variable != '\0' ? root_variable : "/vantor/";
    qel::simulator::SimulatorOptions options;
    bool until_idle = false;
    std::string orders;
    std::string reports;
    // The program name is left out, so arguments holds only the options.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& name = arguments[index];
        if (name == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (name == "--until-idle") {
            until_idle = true;
            continue;
        }
        // Every option except --help and --until-idle takes the following argument as its value. A
        // value-taking option given last is an error.
        if (index + 1 >= arguments.size()) {
            std::cerr << "plant_simulator: " << name << " needs a value\n" << USAGE;
            return 1;
        }
        const std::string& value = arguments[++index];
        if (name == "--root") {
            root = value;
        } else if (name == "--orders") {
            orders = value;
        } else if (name == "--reports") {
            reports = value;
        } else if (name == "--step") {
            options.step_seconds = number_option(name, value);
        } else if (name == "--start-delay") {
            options.start_delay = number_option(name, value);
        } else if (name == "--mixer-volume") {
            options.mixer_volume = number_option(name, value);
        } else if (name == "--truck-volume") {
            options.truck_volume = number_option(name, value);
        } else if (name == "--deviation") {
            options.deviation = number_option(name, value);
        } else if (name == "--fault-rate") {
            options.fault_rate = number_option(name, value);
        } else if (name == "--seed") {
            // The number is truncated to an unsigned seed. For example, 3.7 gives 3.
            options.seed = static_cast<unsigned>(number_option(name, value));
        } else {
            std::cerr << "plant_simulator: unknown option " << name << "\n" << USAGE;
            return 1;
        }
    }
    // number_option lets 0 through, but both volumes are divisors when batches and trucks are
    // counted, so 0 is refused here.
    if (options.mixer_volume <= 0.0 || options.truck_volume <= 0.0) {
        std::cerr << "plant_simulator: the mixer and truck volumes must be above 0\n";
        return 1;
    }
    // The defaults are derived only after all options are read, so --root works in any position
    // relative to --orders and --reports.
    options.orders_folder = orders.empty() ? root + "/comm/dis_man" : orders;
    options.reports_folder = reports.empty() ? root + "/comm/man_dis" : reports;
    // Both folders must already exist. Neither is created.
    for (const auto& folder : {options.orders_folder, options.reports_folder}) {
        if (!std::filesystem::is_directory(folder)) {
            std::cerr << "plant_simulator: the folder " << folder << " does not exist\n";
            return 1;
        }
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    spdlog::info("plant simulator: orders from {}, reports to {}", options.orders_folder,
                 options.reports_folder);
    qel::simulator::PlantSimulator simulator(options);
    // Polls often enough that an instant plant answers within a fraction of a second.
    const auto poll = std::chrono::milliseconds(options.step_seconds > 0.5 ? 200 : 50);
    while (stop_flag == 0) {
        simulator.tick(wall_clock());
        // idle is checked after a tick has scanned the folder. With --until-idle and an empty
        // orders folder, the program therefore stops after the first tick.
        if (until_idle && simulator.idle()) {
            break;
        }
        std::this_thread::sleep_for(poll);
    }
    // The count includes reports that were written only in half.
    spdlog::info("plant simulator: {} reports written", simulator.reports_written());
    return 0;
}
