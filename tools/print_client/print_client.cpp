// The print client of the installation: subscribes to the dispatch server's print stream and
// handles every job it receives. For each job it fetches the printout page with headless
// Chromium as a PDF; it saves the PDF in the PDF folder when the job asks (`doSave`, under
// `saveName`), and prints it through the CUPS spooler (`lp`, with the job's copies) when the
// machine has a printer. When the server goes away it logs it, waits and connects again (and
// logs in again: a restarted server has forgotten every session). Every step goes to the log.
//
//   print_client --server http://localhost:7781 [--user NAME --password-file FILE]
//                [--pdf-folder DIR] [--printer NAME] [--chromium PATH] [--log FILE]
//                [--retry-seconds N] [--max-jobs N]
//
// Commands run without a shell, so nothing in a job reaches a command line as text to parse.
#include "common/log/log.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::atomic<bool> stopping{false};

void on_signal(int /*signal*/) {
    stopping.store(true);
}

struct Options {
    std::string server = "http://localhost:7781";
    std::string user;
    std::string password_file;
    fs::path pdf_folder = "pdf";
    std::string printer;
    std::string chromium = "/usr/bin/chromium";
    std::string log_file;
    int retry_seconds = 3;
    long max_jobs = 0; // 0: run until stopped
};

void usage() {
    std::cerr << "usage: print_client --server URL [--user NAME --password-file FILE] "
                 "[--pdf-folder DIR] [--printer NAME] [--chromium PATH] [--log FILE] "
                 "[--retry-seconds N] [--max-jobs N]\n";
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (index + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++index];
        try {
            if (name == "--server") {
                options.server = value;
            } else if (name == "--user") {
                options.user = value;
            } else if (name == "--password-file") {
                options.password_file = value;
            } else if (name == "--pdf-folder") {
                options.pdf_folder = value;
            } else if (name == "--printer") {
                options.printer = value;
            } else if (name == "--chromium") {
                options.chromium = value;
            } else if (name == "--log") {
                options.log_file = value;
            } else if (name == "--retry-seconds") {
                options.retry_seconds = std::stoi(value);
            } else if (name == "--max-jobs") {
                options.max_jobs = std::stol(value);
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    while (!options.server.empty() && options.server.back() == '/') {
        options.server.pop_back();
    }
    return options;
}

// Runs the program with its arguments (no shell) and waits; its exit code, or -1.
int run(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// Whether the spooler knows a printer: the one named, else any destination at all.
bool printer_available(const Options& options) {
    if (!on_path("lp") || !on_path("lpstat")) {
        return false;
    }
    return run({"lpstat", options.printer.empty() ? "-d" : "-p", options.printer}) == 0;
}

// The job's file name as a plain name: only what follows the last separator, without control
// characters; "print_job" when nothing is left.
std::string plain_name(const std::string& wanted) {
    std::string name = wanted.substr(wanted.find_last_of("/\\:") + 1);
    std::string clean;
    for (const char letter : name) {
        if (static_cast<unsigned char>(letter) >= 0x20 && letter != 0x7f) {
            clean += letter;
        }
    }
    while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) {
        clean.erase(0, 1);
    }
    if (clean.ends_with(".pdf")) {
        clean.resize(clean.size() - 4);
    }
    return clean.empty() ? "print_job" : clean;
}

// A name in the folder that no earlier job has taken: "<name>.pdf", else "<name>_2.pdf", ...
fs::path free_pdf_path(const fs::path& folder, const std::string& name) {
    fs::path path = folder / (name + ".pdf");
    for (int number = 2; fs::exists(path); ++number) {
        path = folder / (name + "_" + std::to_string(number) + ".pdf");
    }
    return path;
}

// Chromium's print-to-PDF of the page into `target`; whether a PDF was written.
bool make_pdf(const Options& options, const std::string& url, const fs::path& target) {
    const fs::path profile =
        fs::temp_directory_path() /
        ("print_client_profile_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(profile);
    const int code =
        run({options.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile.string(), "--no-pdf-header-footer",
             "--run-all-compositor-stages-before-draw", "--virtual-time-budget=5000",
             "--print-to-pdf=" + target.string(), url});
    std::error_code ignored;
    fs::remove_all(profile, ignored);
    if (code != 0 || !fs::exists(target) || fs::file_size(target) < 5) {
        spdlog::error("Chromium could not turn {} into a PDF (exit code {})", url, code);
        return false;
    }
    return true;
}

// The page must be a printout of the server, never a page of another host named by a job.
std::optional<std::string> page_url(const Options& options, const Json& job) {
    if (!job.contains("url") || !job["url"].is_string()) {
        return std::nullopt;
    }
    std::string path = job["url"];
    if (!path.starts_with("/")) {
        path = "/" + path;
    }
    if (path.starts_with("//") || path.find("..") != std::string::npos ||
        path.find_first_of(" \\\r\n\t") != std::string::npos) {
        return std::nullopt;
    }
    return options.server + path;
}

void handle_job(const Options& options, const Json& job) {
    const auto url = page_url(options, job);
    if (!url) {
        spdlog::warn("Refusing a job without a printout path of the server: {}", job.dump());
        return;
    }
    const bool print = job.value("doPrint", false);
    const bool save = job.value("doSave", false);
    long copies = 1;
    if (job.contains("printCopies") && job["printCopies"].is_number_integer()) {
        copies = std::clamp<long>(job["printCopies"].get<long>(), 1, 100);
    }
    const std::string name = plain_name(job.contains("saveName") && job["saveName"].is_string()
                                            ? job["saveName"].get<std::string>()
                                            : std::string());
    spdlog::info("Job {}: print={} copies={} save={} name={}", job.value("url", ""), print, copies,
                 save, name);
    const bool can_print = print && printer_available(options);
    if (print && !can_print) {
        spdlog::warn("No printer available: {} is not printed", name);
    }
    if (!save && !can_print) {
        return;
    }
    fs::path pdf;
    if (save) {
        fs::create_directories(options.pdf_folder);
        pdf = free_pdf_path(options.pdf_folder, name);
    } else {
        pdf = fs::temp_directory_path() / ("print_client_" + std::to_string(::getpid()) + ".pdf");
    }
    if (!make_pdf(options, *url, pdf)) {
        return;
    }
    if (save) {
        spdlog::info("Saved {}", pdf.string());
    }
    if (can_print) {
        std::vector<std::string> command = {"lp", "-n", std::to_string(copies)};
        if (!options.printer.empty()) {
            command.insert(command.end(), {"-d", options.printer});
        }
        command.push_back(pdf.string());
        const int code = run(command);
        if (code == 0) {
            spdlog::info("Printed {} ({} copies)", name, copies);
        } else {
            spdlog::error("lp failed for {} with exit code {}", name, code);
        }
    }
    if (!save) {
        std::error_code ignored;
        fs::remove(pdf, ignored);
    }
}

// One connection to the stream: its bytes split into events and each job handled.
struct Stream {
    const Options* options;
    long handled_before; // by earlier connections
    std::string pending;
    long handled = 0;
    bool done = false;
    std::chrono::steady_clock::time_point last_bytes = std::chrono::steady_clock::now();
};

// The server sends a keep-alive every 10 seconds: half a minute without a byte is a dead peer.
constexpr std::chrono::seconds SILENCE_LIMIT{30};

size_t on_stream_bytes(char* data, size_t size, size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    stream.last_bytes = std::chrono::steady_clock::now();
    stream.pending.append(data, size * count);
    std::size_t end = 0;
    while ((end = stream.pending.find("\n\n")) != std::string::npos) {
        const std::string event = stream.pending.substr(0, end);
        stream.pending.erase(0, end + 2);
        if (!event.starts_with("data: ")) {
            continue; // a keep-alive
        }
        const Json job = Json::parse(event.substr(6), nullptr, false);
        if (!job.is_object()) {
            spdlog::warn("Ignoring an event that is no job: {}", event);
            continue;
        }
        handle_job(*stream.options, job);
        ++stream.handled;
        const long total = stream.handled_before + stream.handled;
        if (stream.options->max_jobs > 0 && total >= stream.options->max_jobs) {
            stream.done = true;
        }
    }
    // Returning less than was given ends the transfer: when stopping or after the last job.
    return stopping.load() || stream.done ? 0 : size * count;
}

size_t collect_headers(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& stream = *static_cast<const Stream*>(user);
    const bool silent = std::chrono::steady_clock::now() - stream.last_bytes > SILENCE_LIMIT;
    if (silent) {
        spdlog::warn("No keep-alive from the server for {} s", SILENCE_LIMIT.count());
    }
    return stopping.load() || silent ? 1 : 0;
}

// Logs in and returns the session cookie ("session=..."), or nothing.
std::optional<std::string> log_in(const Options& options) {
    std::ifstream file(options.password_file);
    std::string password;
    std::getline(file, password);
    CURL* curl = curl_easy_init();
    const std::string body = Json{{"username", options.user}, {"password", password}}.dump();
    const std::string url = options.server + "/login";
    std::string headers;
    curl_slist* request_headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request_headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_headers);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(request_headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 200) {
        spdlog::error("Login as {} failed: {}", options.user,
                      result != CURLE_OK ? curl_easy_strerror(result)
                                         : "HTTP status " + std::to_string(status));
        return std::nullopt;
    }
    const std::size_t at = headers.find("Set-Cookie: session=");
    if (at == std::string::npos) {
        spdlog::error("Login as {} gave no session", options.user);
        return std::nullopt;
    }
    const std::size_t start = at + 12;
    return headers.substr(start, headers.find_first_of(";\r\n", start) - start);
}

// One subscription, until the stream ends or fails; the number of jobs handled.
long subscribe(const Options& options, long handled_before) {
    std::optional<std::string> cookie;
    if (!options.user.empty()) {
        cookie = log_in(options);
        if (!cookie) {
            return 0;
        }
    }
    CURL* curl = curl_easy_init();
    Stream stream{&options, handled_before, {}, 0, false};
    const std::string url = options.server + "/print_stream";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (cookie) {
        curl_easy_setopt(curl, CURLOPT_COOKIE, cookie->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stream);
    spdlog::info("Connecting to {}", url);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (stream.done || stopping.load()) {
        return stream.handled;
    }
    if (result == CURLE_OK) {
        spdlog::warn("The print stream ended (the server stopped)");
    } else {
        spdlog::warn("The print stream failed: {} (HTTP status {})", curl_easy_strerror(result),
                     status);
    }
    return stream.handled;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        usage();
        return 1;
    }
    if (!options->log_file.empty()) {
        qel::log::setup(options->log_file);
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    spdlog::info("Print client for {}; PDFs in {}; {}", options->server,
                 fs::absolute(options->pdf_folder).string(),
                 printer_available(*options) ? "printing through lp" : "no printer found");
    long handled = 0;
    while (!stopping.load()) {
        handled += subscribe(*options, handled);
        if (options->max_jobs > 0 && handled >= options->max_jobs) {
            break;
        }
        for (int tick = 0; tick < options->retry_seconds * 10 && !stopping.load(); ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    spdlog::info("Print client stopped after {} job(s)", handled);
    curl_global_cleanup();
    return 0;
}
