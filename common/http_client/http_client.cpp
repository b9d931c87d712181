/*
 * Sends one outgoing request with libcurl and returns its status and body, and percent-encodes
 * text for use in URLs. send builds a fresh easy handle for each call, limited to http and https,
 * with the caller's time-out and headers. collect_body gathers the answer into a Collected value
 * and stops the transfer once MAX_ANSWER_SIZE would be exceeded. An oversized answer and a
 * transport error both surface as RequestFailed, and the size case is checked first.
 */
#include "common/http_client/http_client.hpp"

#include <curl/curl.h>

#include <memory>

namespace qel::http_client {

namespace {

void initialise_curl_once() {
    // curl_global_init is not thread safe; a function-local static runs it once.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) {
        throw RequestFailed(std::string("curl_global_init failed: ") + curl_easy_strerror(result));
    }
}

// too_large records why the callback refused data, because curl itself reports only a write error.
struct Collected {
    std::string body;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& collected = *static_cast<Collected*>(target);
    const std::size_t bytes = size * count;
    // The check comes before appending, so body never holds more than MAX_ANSWER_SIZE bytes.
    if (collected.body.size() + bytes > MAX_ANSWER_SIZE) {
        collected.too_large = true;
        return 0; // makes curl fail with CURLE_WRITE_ERROR
    }
    collected.body.append(data, bytes);
    return bytes;
}

} // namespace

Response send(const Request& request) {
    initialise_curl_once();
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (!curl) {
        throw RequestFailed("curl_easy_init failed");
    }
    curl_slist* header_list = nullptr;
    // Without an empty Expect curl waits for "100 Continue" before larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");
    // Each entry is passed as a complete header line, such as "Name: value".
    for (const auto& line : request.headers) {
        header_list = curl_slist_append(header_list, line.c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list,
                                                                              &curl_slist_free_all);
    Collected collected;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Time-outs must not raise SIGALRM in a multi-threaded server.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // timeout.count() is taken as milliseconds; curl treats 0 as no limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A URL with any other scheme, such as file:, fails instead of being fetched.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as given: curl would otherwise fold "/./" and "/../".
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // POSTFIELDS does not copy the data, so request.body must stay alive until
        // curl_easy_perform returns.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    const CURLcode result = curl_easy_perform(handle);
    // Checked before result, because a refused write also makes result CURLE_WRITE_ERROR, and the
    // size message says more.
    if (collected.too_large) {
        throw RequestFailed(request.url + ": the answer is larger than " +
                            std::to_string(MAX_ANSWER_SIZE) + " bytes");
    }
    if (result != CURLE_OK) {
        throw RequestFailed(request.url + ": " + curl_easy_strerror(result));
    }
    Response response;
    // A non-2xx status is returned in response.status, not thrown.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(collected.body);
    return response;
}

// Letters, digits, '-', '_' and '~' pass through unchanged. Every other byte, '.' included,
// becomes %XX in uppercase hex, one escape per UTF-8 byte, so "a b/é" gives "a%20b%2F%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4U];
            encoded += HEX[byte & 0x0FU];
        }
    }
    return encoded;
}

} // namespace qel::http_client
