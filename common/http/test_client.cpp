/*
 * Sends one HTTP request through a fresh curl easy handle per call and returns its status, headers
 * and body. Global curl setup runs once through a static initialiser. As curl receives the answer,
 * collect_body appends raw body bytes and collect_header parses each header line into Headers,
 * starting over at every status line. The handle and the header list are held in unique_ptrs, so
 * both are freed on every return or throw.
 */
#include "common/http/test_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace qel::http::testing {

namespace {

void initialise_curl_once() {
    // The lambda runs once, on the first call; a failure is remembered, and every later call
    // throws.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
    if (!initialised) {
        throw std::runtime_error("curl_global_init failed");
    }
}

// Returning the full byte count tells curl the data was consumed; any other value would abort the
// transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto& headers = *static_cast<Headers*>(target);
    std::string_view line(data, size * count);
    // curl passes each line with its line ending; once CR and LF are stripped, the blank line that
    // ends the header block is empty and is ignored.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue"): only the last answer's fields count.
        headers = Headers();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Only leading spaces are removed from the value, and the field name is kept exactly as
        // sent.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

} // namespace

ClientResponse send(const ClientRequest& request) {
    initialise_curl_once();
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (!curl) {
        throw std::runtime_error("curl_easy_init failed");
    }
    ClientResponse response;
    curl_slist* header_list = nullptr;
    // Without this curl waits for "100 Continue" before larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        // Each pair goes out as one "name: value" line.
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list,
                                                                              &curl_slist_free_all);

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    // Paths are kept as written, so tests can send "/../" to the server unfolded.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
    // HEAD uses NOBODY so curl does not wait for a body; any method other than GET is sent as a
    // custom request.
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    // A transport failure, including the 30-second time-out, throws; an HTTP error status does
    // not.
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(result));
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

ClientResponse get(const std::string& url, Headers headers) {
    return send(ClientRequest{"GET", url, std::move(headers), std::nullopt});
}

} // namespace qel::http::testing
