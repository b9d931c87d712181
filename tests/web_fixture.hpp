// The program's HTTP server as the end-to-end tests see it: the server process on a temporary
// root and a free port, a browser with its session cookie, raw connections, and the database
// file opened beside the running server.
#pragma once

#include "common/http/test_client.hpp"
#include "common/testing/test_support.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

namespace qel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qel::http::Headers;
using qel::testing::ChildProcess;
using qel::testing::ProcessResult;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

// The password of the users that a test puts into the database, and its unsalted SHA-256
// digest, the form in which databases of older versions hold passwords.
inline constexpr const char* SECRET = "secret";
inline constexpr const char* SECRET_SHA256 =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";

inline constexpr const char* CAPTIONS = R"({"Order": {"cs": "Zakázka", "en": "Order"}})";

// ---- the database, opened beside the running server ----

class Database {
public:
    explicit Database(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(handle_);
            sqlite3_close(handle_);
            throw std::runtime_error("cannot open " + file + ": " + message);
        }
        sqlite3_busy_timeout(handle_, 10000);
    }
    ~Database() { sqlite3_close(handle_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `sql` with the texts bound in order; the rows, each column as text ("" for null).
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::vector<std::string>& values = {}) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
        }
        const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(statement,
                                                                               &sqlite3_finalize);
        for (std::size_t index = 0; index < values.size(); ++index) {
            sqlite3_bind_text(statement, static_cast<int>(index + 1), values[index].c_str(), -1,
                              SQLITE_TRANSIENT);
        }
        std::vector<std::vector<std::string>> rows;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(std::move(row));
        }
        if (step != SQLITE_DONE) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
        }
        return rows;
    }

    std::string single(const std::string& sql, const std::vector<std::string>& values = {}) {
        const auto rows = query(sql, values);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }

private:
    sqlite3* handle_ = nullptr;
};

// ---- a raw connection, for requests that a regular client does not send ----

class RawConnection {
public:
    explicit RawConnection(int port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket_ < 0) {
            throw std::runtime_error("socket failed");
        }
        // A server that never answers fails the test instead of holding it up.
        timeval limit{};
        limit.tv_sec = 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(socket_);
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
    }
    ~RawConnection() { ::close(socket_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes) {
        if (!try_send(bytes)) {
            throw std::runtime_error("send failed");
        }
    }

    // False when the server has closed the connection.
    bool try_send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count =
                ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Whether the server has answered (or closed) without a wait.
    bool answer_waiting() {
        pollfd entry{socket_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    // Everything up to the end of the first answer's body, as far as Content-Length tells.
    std::string read_answer() {
        std::string answer;
        char buffer[4096];
        while (true) {
            const std::size_t head_end = answer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::smatch length;
                const std::string head = answer.substr(0, head_end);
                const std::size_t body_length =
                    std::regex_search(head, length,
                                      std::regex("Content-Length: (\\d+)", std::regex::icase))
                        ? std::stoul(length[1])
                        : 0;
                if (answer.size() >= head_end + 4 + body_length) {
                    return answer;
                }
            }
            const ssize_t count = ::recv(socket_, buffer, sizeof(buffer), 0);
            if (count <= 0) {
                return answer;
            }
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int socket_ = -1;
};

// ---- the server process ----

struct ServerSetup {
    std::string configuration; // conf/dispatch.hjson; none when empty
    std::vector<std::string> arguments;
    // Files placed beside a private copy of the program ("static/..."); with none, the built
    // program runs from its build folder.
    std::map<std::string, std::string> program_files;
};

class DispatchServer {
public:
    explicit DispatchServer(const ServerSetup& setup) {
        fs::create_directories(root / "comm/man_dis");
        fs::create_directories(root / "comm/dis_man");
        if (!setup.configuration.empty()) {
            write_file(root / "conf/dispatch.hjson", setup.configuration);
        }
        write_file(root / "captions.json", CAPTIONS);
        std::vector<std::string> arguments = {"--port", "0", "--no-reindex", "--captions-json",
                                              "captions.json"};
        arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
        const std::string executable = setup.program_files.empty()
                                           ? std::string(QEL_DISPATCH_EXECUTABLE)
                                           : private_program(setup.program_files);
        process_ = std::make_unique<ChildProcess>(
            executable, arguments, root.str(),
            std::map<std::string, std::string>{{"QELDISPATCH_ROOT", root.str()}});
        const std::regex listening("HTTP server listening on port (\\d+) ");
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::smatch match;
        while (true) {
            const std::string text = log();
            if (std::regex_search(text, match, listening)) {
                port_ = std::stoi(match[1]);
                break;
            }
            if (std::chrono::steady_clock::now() > until || process_->wait(0ms)) {
                throw std::runtime_error("the server did not start listening:\n" + text);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    int port() const { return port_; }

    std::string url(const std::string& path, bool ipv6 = false) const {
        return std::string(ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
               path;
    }

    std::string log() const {
        const fs::path file = root / "log/dispatch.log";
        return fs::exists(file) ? read_file(file) : std::string();
    }

    bool log_contains(const std::string& text) const {
        return log().find(text) != std::string::npos;
    }

    Database database() const { return Database(root / "data/dispatch.sqlite3"); }

    // A line of the server's /proc status, such as "VmHWM" (peak memory) in kB; -1 if none.
    long long process_status_kb(const std::string& field) const {
        const std::string status =
            read_file("/proc/" + std::to_string(process_->pid()) + "/status");
        const std::size_t at = status.find(field + ":");
        return at == std::string::npos ? -1 : std::stoll(status.substr(at + field.size() + 1));
    }

    // A user row as an older version stored it: the password as a bare SHA-256 digest.
    long long insert_user(const std::string& name, bool can_edit_users) {
        auto db = database();
        db.query("INSERT INTO User (username, password_hash_sha256, can_edit_users) "
                 "VALUES (?, ?, ?)",
                 {name, SECRET_SHA256, can_edit_users ? "1" : "0"});
        return std::stoll(db.single("SELECT id FROM User WHERE username = ?", {name}));
    }

    // Waits until the log holds `text`; lines about a request may follow its answer.
    bool wait_for_log(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!log_contains(text)) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Asks the server to stop: a quit file in its working folder, or `signal_number`.
    void request_stop(int signal_number = 0) {
        if (signal_number == 0) {
            write_file(root / "quit", "");
        } else {
            process_->send_signal(signal_number);
        }
    }

    std::optional<ProcessResult> wait(std::chrono::milliseconds limit) {
        return process_->wait(limit);
    }

    // The result when the server ended within ten seconds of the request to stop.
    std::optional<ProcessResult> stop(int signal_number = 0) {
        request_stop(signal_number);
        return wait(10s);
    }

    TempDir root;

private:
    // A copy of the program in a folder of its own, with its data folders and `files` beside
    // it, so that a file placed there is seen by no other test. A hard link costs nothing.
    std::string private_program(const std::map<std::string, std::string>& files) {
        const fs::path built(QEL_DISPATCH_EXECUTABLE);
        const fs::path folder = root.path() / "program";
        fs::create_directories(folder);
        const fs::path program = folder / built.filename();
        std::error_code error;
        fs::create_hard_link(built, program, error);
        if (error) {
            fs::copy_file(built, program);
        }
        for (const char* data_folder : {"templates", "migrations", "static"}) {
            fs::copy(built.parent_path() / data_folder, folder / data_folder,
                     fs::copy_options::recursive);
        }
        for (const auto& [name, content] : files) {
            write_file(folder / name, content);
        }
        return program.string();
    }

    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// Stops the server that a test suite shares and checks that it ended normally.
inline void stop_shared_server(std::unique_ptr<DispatchServer>& server) {
    if (!server) {
        return;
    }
    const auto result = server->stop();
    ASSERT_TRUE(result) << "the server did not stop";
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
    server.reset();
}

// ---- a browser: one cookie jar ----

struct Answer {
    long status = 0;
    Headers headers;
    std::string text;
    Json body; // discarded when the answer is no JSON

    std::string error() const {
        return body.is_object() && body.contains("error") && body["error"].is_string()
                   ? body["error"].get<std::string>()
                   : std::string();
    }
};

class Browser {
public:
    explicit Browser(const DispatchServer& server) : server_(server) {}

    Answer get(const std::string& path) { return send("GET", path, std::nullopt); }
    // A POST always carries its length, as a browser sends it, "Content-Length: 0" included.
    Answer post(const std::string& path, const std::string& body = "") {
        return send("POST", path, body);
    }
    Answer post(const std::string& path, const Json& body) { return post(path, body.dump()); }
    Answer post(const std::string& path, const char* body) { return post(path, std::string(body)); }

    Answer send(const std::string& method, const std::string& path,
                const std::optional<std::string>& body) {
        Headers headers;
        if (!session_.empty()) {
            headers.add("Cookie", "session=" + session_);
        }
        if (body) {
            headers.add("Content-Type", "application/json");
        }
        const auto response = qel::http::testing::send({method, server_.url(path), headers, body});
        Answer answer{response.status, response.headers, response.body,
                      Json::parse(response.body, nullptr, false)};
        for (const auto& cookie : response.headers.get_all("Set-Cookie")) {
            if (cookie.starts_with("session=")) {
                const std::string value = cookie.substr(8, cookie.find(';') - 8);
                const bool expired = cookie.find("Max-Age=0") != std::string::npos;
                session_ = expired ? "" : value;
            }
        }
        // No answer of any route carries a stored password digest.
        for (const char* secret : {"password_hash_sha256", "pbkdf2_sha256", SECRET_SHA256}) {
            EXPECT_EQ(answer.text.find(secret), std::string::npos)
                << method << " " << path << " answered " << answer.text;
        }
        return answer;
    }

    Answer login(const std::string& name, const std::string& password) {
        return post("/login", Json{{"username", name}, {"password", password}});
    }

    bool has_session() const { return !session_.empty(); }
    // The session cookie's value, for a client that shares the browser's login.
    const std::string& session() const { return session_; }

private:
    const DispatchServer& server_;
    std::string session_;
};

inline std::vector<std::string> column(const Json& records, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& record : records) {
        values.push_back(record.value(key, Json()).dump());
    }
    return values;
}

inline void expect_not_found_envelope(const DispatchServer& server) {
    Browser browser(server);
    const Answer answer = browser.get("/api/v1/customers/abc");
    EXPECT_EQ(answer.status, 404);
    ASSERT_TRUE(answer.body.is_object()) << answer.text;
    const Json& error = answer.body["error"];
    ASSERT_TRUE(error.is_object()) << answer.text;
    EXPECT_EQ(error.value("code", ""), "not_found");
    EXPECT_EQ(error.value("http_status", 0), 404);
    EXPECT_TRUE(error.contains("message") && error["message"].is_string()) << answer.text;
    EXPECT_EQ(answer.body.size(), 1U) << answer.text;
}

} // namespace qel::e2e
