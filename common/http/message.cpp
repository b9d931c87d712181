/*
 * Implements the server-independent request and response types. Headers are looked up by
 * case-insensitive name, and methods and statuses are given their names. The request target is
 * percent-decoded into a path and query parameters, and route placeholders are read back. Request
 * splits and decodes its target once, in the constructor; the query accessors read the stored
 * pairs. JSON body parsing turns each failure into HttpError 400. Response holds either a whole
 * body or a stream producer, and setting one clears the other.
 */
#include "common/http/message.hpp"

#include "common/http/cookies.hpp"
#include "common/text/excerpt.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qel::http {

namespace {

// The four-iterator std::equal first requires equal lengths, then compares byte by byte ignoring
// case, so "content-type" matches "Content-Type". The cast to unsigned char keeps bytes above 0x7F
// valid input for tolower.
bool same_name(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Returns -1 for a non-hex character, so the caller checks both digits before combining them.
int hex_digit(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// KEEP is used for the path, where "+" stays literal; AS_BLANK is used for query names and values.
enum class PlusSign { KEEP, AS_BLANK };

// A "%" not followed by two hex digits is kept as it is, as browsers send it.
std::string percent_decode(std::string_view text, PlusSign plus_sign) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        // Needs two characters after "%"; a "%" near the end, or one followed by non-hex such as
        // "%zz", is copied literally.
        if (character == '%' && index + 2 < text.size()) {
            const int high = hex_digit(text[index + 1]);
            const int low = hex_digit(text[index + 2]);
            if (high >= 0 && low >= 0) {
                // "%41": 4 × 16 + 1 = 65.
                decoded += static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        decoded += (character == '+' && plus_sign == PlusSign::AS_BLANK) ? ' ' : character;
    }
    return decoded;
}

// Pairs are split at "&" before decoding, so an encoded "%26" stays inside its value. Empty pairs,
// as in "a=1&&b", are skipped.
QueryParameters parse_query(std::string_view query) {
    QueryParameters parameters;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c".
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            parameters.emplace_back(percent_decode(pair, PlusSign::AS_BLANK), std::string());
        } else {
            parameters.emplace_back(percent_decode(pair.substr(0, equals), PlusSign::AS_BLANK),
                                    percent_decode(pair.substr(equals + 1), PlusSign::AS_BLANK));
        }
    }
    return parameters;
}

} // namespace

std::string_view method_name(Method method) {
    switch (method) {
    case Method::GET:
        return "GET";
    case Method::HEAD:
        return "HEAD";
    case Method::POST:
        return "POST";
    case Method::PUT:
        return "PUT";
    case Method::PATCH:
        return "PATCH";
    case Method::DELETE:
        return "DELETE";
    case Method::OPTIONS:
        return "OPTIONS";
    }
    // Reached only for a value outside the enumerators.
    return "GET";
}

// A linear scan comparing exactly against method_name, so "get" gives nullopt.
std::optional<Method> parse_method(std::string_view name) {
    for (Method method : {Method::GET, Method::HEAD, Method::POST, Method::PUT, Method::PATCH,
                          Method::DELETE, Method::OPTIONS}) {
        if (method_name(method) == name) {
            return method;
        }
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// Every field with that name in any letter case is removed, and the new one is appended, so the
// field moves to the end.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [name](const Field& field) { return same_name(field.first, name); });
}

bool Headers::contains(std::string_view name) const {
    return get(name).has_value();
}

// The first match in insertion order.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [field_name, value] : fields_) {
        if (same_name(field_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field_name, value] : fields_) {
        if (same_name(field_name, name)) {
            values.push_back(value);
        }
    }
    return values;
}

HttpError::HttpError(int status, const std::string& message, Headers headers)
    : std::runtime_error(message), status_(status), headers_(std::move(headers)) {}

Request::Request(Method method, std::string target, Headers headers, std::string body,
                 std::string client_address)
    : method_(method), target_(std::move(target)), headers_(std::move(headers)),
      body_(std::move(body)), client_address_(std::move(client_address)) {
    // When there is no "?", npos makes substr take the whole target as the path and the query
    // stays empty.
    const std::size_t question_mark = target_.find('?');
    const std::string_view target_view(target_);
    // Decoding happens after the split at "?", so an encoded "%3F" in the path does not start a
    // query.
    path_ = percent_decode(target_view.substr(0, question_mark), PlusSign::KEEP);
    if (question_mark != std::string::npos) {
        query_ = parse_query(target_view.substr(question_mark + 1));
    }
}

std::string Request::url() const {
    // Only the first Host field is used; without one, "localhost" is used.
    return "http://" + headers_.get("Host").value_or("localhost") + target_;
}

std::optional<std::string> Request::query(std::string_view name) const {
    for (const auto& [parameter, value] : query_) {
        // Unlike header names, parameter names compare case-sensitively.
        if (parameter == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Request::query_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [parameter, value] : query_) {
        if (parameter == name) {
            values.push_back(value);
        }
    }
    return values;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    // Cookie headers are searched in order, and the first one holding the name wins.
    for (const std::string& header : headers_.get_all("Cookie")) {
        if (auto value = find_cookie(header, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// A single pass that tracks whether it is inside a string. A backslash skips the next character,
// so an escaped quote does not end the string. Closers at depth 0 are ignored, so a stray "]"
// cannot underflow. With most 2, "[[[" returns true at the third bracket.
bool nests_deeper_than(std::string_view json_text, std::size_t most) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < json_text.size(); ++index) {
        const char character = json_text[index];
        if (in_string) {
            if (character == '\\') {
                ++index;
            } else if (character == '"') {
                in_string = false;
            }
        } else if (character == '"') {
            in_string = true;
        } else if (character == '[' || character == '{') {
            if (++depth > most) {
                return true;
            }
        } else if ((character == ']' || character == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

namespace {

void refuse_deep_nesting(std::string_view body) {
    if (nests_deeper_than(body, MAX_JSON_DEPTH)) {
        throw HttpError(400, "The request body is not valid JSON: it nests arrays and objects "
                             "deeper than " +
                                 std::to_string(MAX_JSON_DEPTH) + " levels.");
    }
}

// The body parsed, or the reason why it is not JSON that the server takes.
nlohmann::ordered_json parse_body(const std::string& body) {
    // Runs before parsing, so deeply nested input never reaches the recursive parser.
    refuse_deep_nesting(body);
    // The parser would stop at a NUL as at the end and take the rest for nothing.
    if (const std::size_t nul = body.find('\0'); nul != std::string::npos) {
        throw HttpError(400, "The request body is not valid JSON: a NUL byte at position " +
                                 std::to_string(nul) + ".");
    }
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        // A parse error, or a number that overflows a double (out_of_range). Drop the library's
        // "[json.exception.parse_error.101] " tag; keep where and why, cut to a readable length.
        std::string_view reason = error.what();
        // Removes everything up to and including the first "] ".
        if (const std::size_t tag_end = reason.find("] "); tag_end != std::string_view::npos) {
            reason.remove_prefix(tag_end + 2);
        }
        throw HttpError(400, "The request body is not valid JSON: " +
                                 qel::text::loggable(reason, 2 * qel::text::EXCERPT_LENGTH));
    }
}

} // namespace

nlohmann::ordered_json Request::json() const {
    // An empty body gets its own message rather than a parse error.
    if (body_.empty()) {
        throw HttpError(400, "The request has no JSON body.");
    }
    return parse_body(body_);
}

std::optional<nlohmann::ordered_json> Request::json_if_readable() const {
    if (body_.empty()) {
        return std::nullopt;
    }
    // Outside the try, so too-deep nesting still throws 400. The same check inside parse_body is
    // never reached for such a body.
    refuse_deep_nesting(body_);
    try {
        return parse_body(body_);
    } catch (const HttpError&) {
        return std::nullopt;
    }
}

const std::string& Request::param(std::string_view name) const {
    // The std::less<> comparator lets find take the string_view without building a std::string.
    const auto found = params_.find(name);
    if (found == params_.end()) {
        throw std::out_of_range("the route has no placeholder \"" + std::string(name) + "\"");
    }
    return found->second;
}

std::int64_t Request::int_param(std::string_view name) const {
    const std::string& text = param(name);
    std::int64_t value = 0;
    // from_chars rejects an empty string, a leading "+" or blank, and values that overflow int64.
    // The end-pointer check rejects trailing characters, so "42" gives 42 and "42a" throws.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::out_of_range("the placeholder \"" + std::string(name) +
                                "\" holds no whole number");
    }
    return value;
}

void Response::set_header(std::string name, std::string value) {
    headers_.set(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
    headers_.add(std::move(name), std::move(value));
}

void Response::set_body(std::string body, std::string content_type) {
    body_ = std::move(body);
    // Clearing the producer makes is_stream false again.
    stream_ = nullptr;
    headers_.set("Content-Type", std::move(content_type));
}

void Response::set_json(const nlohmann::ordered_json& value) {
    // Uses the default strict error handler, unlike encode_event, so strings that are not UTF-8
    // throw.
    set_body(value.dump(-1, ' ', true), "application/json");
}

void Response::set_text(std::string text) {
    set_body(std::move(text), "text/plain; charset=utf-8");
}

void Response::set_stream(std::string content_type, StreamProducer producer) {
    // Clears any earlier body, so only the producer is sent.
    body_.clear();
    stream_ = std::move(producer);
    headers_.set("Content-Type", std::move(content_type));
}

void Response::set_cookie(const Cookie& cookie) {
    headers_.add("Set-Cookie", format_set_cookie(cookie));
}

void Response::delete_cookie(const std::string& name) {
    // An empty value with a zero duration.
    set_cookie(Cookie{name, "", std::chrono::seconds(0)});
}

// Also drops any stream producer.
void Response::reset() {
    status_ = 200;
    headers_ = Headers();
    body_.clear();
    stream_ = nullptr;
}

} // namespace qel::http
