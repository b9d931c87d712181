// An HTTP client for calls to outside services (the public registers), over libcurl: one request,
// a true total deadline, no signals, no redirects, a bounded answer.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::http_client {

// No answer came: the address could not be reached, the deadline passed, the answer was larger
// than allowed or broken. The message says which, in libcurl's words.
class RequestFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Whole header lines, "Name: value".
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // The deadline of the whole exchange, connection included.
    std::chrono::milliseconds timeout{60000};
};

struct Response {
    long status = 0;
    std::string body;

    bool is_success() const { return status >= 200 && status < 300; }
};

// Answers larger than this are refused; no service this program asks sends more.
inline constexpr std::size_t MAX_ANSWER_SIZE = 8 * 1024 * 1024;

// Sends the request and waits for the whole answer. Any HTTP status is an answer; only a
// missing answer throws RequestFailed. Only http and https addresses are followed.
Response send(const Request& request);

// Percent-encodes everything but letters, digits, "-", "_" and "~", so that the text can be one
// path segment or one query value and never changes the address around it (the unreserved "."
// is encoded too: a segment "." or ".." must not climb the path).
std::string percent_encode(std::string_view text);

} // namespace qel::http_client
