// Requests and answers as the application sees them, independent of the server underneath, and
// the error that carries an HTTP status (unknown path, wrong method, unreadable body).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::http {

struct Cookie;

enum class Method { GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS };

std::string_view method_name(Method method);
// The method of a request line ("GET"); letter case matters, as in HTTP.
std::optional<Method> parse_method(std::string_view name);

// "Not Found" for 404; "Unknown" for a status without a phrase here.
std::string_view reason_phrase(int status);

// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    void add(std::string name, std::string value);
    // Replaces every field of that name.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    bool contains(std::string_view name) const;
    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;

    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A failure that has its own HTTP status: thrown by the router (404, 405 with "Allow") and by
// the request when its body is unreadable (400). The error hook decides how it is answered;
// without one the answer is the status with the message as plain text.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message, Headers headers = {});
    int status() const { return status_; }
    // Fields the answer must carry whatever its body, such as "Allow" of a 405.
    const Headers& headers() const { return headers_; }

private:
    int status_;
    Headers headers_;
};

// The deepest nesting of arrays and objects that a JSON body may have. Deeper values would
// take the recursive code that prints or copies them past the end of the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Whether the JSON text nests arrays and objects deeper than `most` (brackets inside strings do
// not count); the text need not be valid JSON.
bool nests_deeper_than(std::string_view json_text, std::size_t most);

using PathParameters = std::map<std::string, std::string, std::less<>>;
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    // `target` is the request target as sent: the path, optionally "?" and the query. The path
    // is percent-decoded; the query is split at "&" and decoded with "+" as a blank.
    Request(Method method, std::string target, Headers headers = {}, std::string body = {},
            std::string client_address = {});

    Method method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::string& path() const { return path_; }
    const std::string& client_address() const { return client_address_; }
    // "http://<Host header><target>", for log lines that name the request.
    std::string url() const;

    const QueryParameters& query_parameters() const { return query_; }
    // The first value of the parameter; a parameter without "=" has the empty value.
    std::optional<std::string> query(std::string_view name) const;
    std::vector<std::string> query_all(std::string_view name) const;

    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
    // The value of a cookie of the Cookie header; the first one wins when a name repeats.
    std::optional<std::string> cookie(std::string_view name) const;

    const std::string& body() const { return body_; }
    // The body parsed as JSON; an empty or unreadable body throws HttpError 400 that says why.
    // Unreadable are also a NUL byte anywhere, a number out of the range of a double and
    // nesting deeper than MAX_JSON_DEPTH (refused before the parser builds anything).
    nlohmann::ordered_json json() const;
    // The body parsed as JSON, or nothing when it is empty or unreadable; a body nested deeper
    // than MAX_JSON_DEPTH still throws HttpError 400.
    std::optional<nlohmann::ordered_json> json_if_readable() const;

    // Values of the route's placeholders, set by the router. A name the route does not have
    // throws std::out_of_range (a programming error).
    const std::string& param(std::string_view name) const;
    std::int64_t int_param(std::string_view name) const;
    const PathParameters& params() const { return params_; }
    void set_params(PathParameters params) { params_ = std::move(params); }

private:
    Method method_;
    std::string target_;
    std::string path_;
    QueryParameters query_;
    Headers headers_;
    std::string body_;
    std::string client_address_;
    PathParameters params_;
};

// What a streamed answer writes to; each write goes out to the client at once.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // False once the client has gone away: the producer should then return.
    virtual bool write(std::string_view data) = 0;
};

// Produces a streamed body. It runs on the request's thread after the handler has returned
// (and after the per-request wrapper has closed) and may run for hours; it ends the stream by
// returning.
using StreamProducer = std::function<void(StreamWriter& writer)>;

class Response {
public:
    int status() const { return status_; }
    void set_status(int status) { status_ = status; }

    const Headers& headers() const { return headers_; }
    void set_header(std::string name, std::string value);
    void add_header(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }

    // A whole body; sets "Content-Type" and drops any stream.
    void set_body(std::string body, std::string content_type);
    // Compact JSON with every non-ASCII character as a \u escape, as "application/json".
    // Strings that are not UTF-8 throw nlohmann::json::type_error.
    void set_json(const nlohmann::ordered_json& value);
    void set_text(std::string text);
    // A body written while it is sent, in chunks (event streams).
    void set_stream(std::string content_type, StreamProducer producer);

    // Adds a "Set-Cookie" field; see cookies.hpp for the attributes.
    void set_cookie(const Cookie& cookie);
    // Tells the browser to forget the cookie.
    void delete_cookie(const std::string& name);

    const std::string& body() const { return body_; }
    const StreamProducer& stream() const { return stream_; }
    bool is_stream() const { return static_cast<bool>(stream_); }

    // Back to a fresh 200 without fields or body.
    void reset();

private:
    int status_ = 200;
    Headers headers_;
    std::string body_;
    StreamProducer stream_;
};

} // namespace qel::http
