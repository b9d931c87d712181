// The GUI application served on loopback for the HTTP load benchmark (bench/http_load.sh): a
// temporary installation root with a migrated database of 10,000 users, the captions of conf/,
// and one extra route "/hello" that answers a short text as the baseline of the server layer.
//
// Usage: http_app_server [captions.json] (default: conf/captions.json of the source tree).
// Prints the bound port as one line on standard output, then serves until standard input is
// closed or SIGTERM/SIGINT arrives. It is no Google Benchmark program and does not start with
// "bench_", so that `make bench` does not run it.
#include "common/http/server.hpp"
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/gui_app.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qeldispatch;

constexpr int USERS = 10000;

// Any 64 hexadecimal characters pass for an older unsalted digest; deriving real ones would
// take most of a minute on purpose.
const std::string DIGEST(64, 'a');

void fill_users() {
    const auto& users = model::user_model();
    db::database().with_transaction([&] {
        for (int index = 0; index < USERS; ++index) {
            auto record = users.new_record();
            record.set(model::user::username.name, "user" + std::to_string(index));
            record.set(model::user::phone.name, "+420 " + std::to_string(600000000 + index));
            record.set(model::user::password_hash_sha256.name, DIGEST);
            users.save(record);
        }
    });
}

// Blocks SIGTERM and SIGINT in this thread and in every thread started after it; they are read
// from the returned descriptor instead.
int block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throw std::runtime_error("cannot block SIGTERM and SIGINT");
    }
    const int descriptor = signalfd(-1, &signals, SFD_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open a signal descriptor");
    }
    return descriptor;
}

// Returns when standard input reaches its end (or fails) or a stop signal arrives.
void wait_for_stop(int signal_descriptor) {
    std::array<pollfd, 2> watched{{{STDIN_FILENO, POLLIN, 0}, {signal_descriptor, POLLIN, 0}}};
    std::array<char, 512> buffer{};
    while (true) {
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents != 0) {
            const ssize_t count = read(STDIN_FILENO, buffer.data(), buffer.size());
            if (count <= 0 && !(count < 0 && errno == EINTR)) {
                return;
            }
        }
    }
}

int serve(const std::string& captions_file) {
    const int signal_descriptor = block_stop_signals();
    qel::testing::TempDir root;
    setenv(ROOT_ENVIRONMENT_VARIABLE, root.str().c_str(), 1);
    // The program's own log (standard error and the log file), quiet enough not to dominate.
    qel::log::setup(installation().log_file);
    spdlog::default_logger()->set_level(spdlog::level::warn);
    std::filesystem::create_directories(root.path() / "data");
    db::mount_and_migrate_db(root / "data/dispatch.sqlite3", QEL_SOURCE_DIR + "/migrations");
    model::install_user_rules();
    if (!std::filesystem::is_regular_file(captions_file)) {
        throw std::runtime_error("no captions file " + captions_file);
    }
    glo::captions = load_captions(captions_file);
    fill_users();

    auto app = web::make_gui_app({QEL_SOURCE_DIR + "/templates", QEL_SOURCE_DIR + "/static"});
    app->route(qel::http::Method::GET, "/hello",
               [](qel::http::Request& /*request*/, qel::http::Response& response) {
                   response.set_text("Hello, world!");
               });

    {
        qel::http::Server server(app);
        std::cout << server.start("::", 0) << std::endl;
        wait_for_stop(signal_descriptor);
        server.stop();
        server.join();
        // Connection threads may still be closing kept-alive connections; they use the database.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.open_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (server.open_connections() != 0) {
            // Unbinding the database under running connection threads would be worse.
            spdlog::error("{} connections still open at the stop", server.open_connections());
            std::_Exit(1);
        }
    }
    db::unbind_database();
    close(signal_descriptor);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: http_app_server [captions.json]" << std::endl;
        return 2;
    }
    try {
        return serve(argc == 2 ? argv[1] : QEL_SOURCE_DIR + "/conf/captions.json");
    } catch (const std::exception& error) {
        std::cerr << "http_app_server: " << error.what() << std::endl;
        return 1;
    }
}
