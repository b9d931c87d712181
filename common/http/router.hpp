// The route table: path patterns with placeholders, each with the methods it answers. A path
// that no pattern matches is 404; a path that matches only under other methods is 405 with the
// methods it does allow.
#pragma once

#include "common/http/message.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel::http {

using Handler = std::function<void(Request& request, Response& response)>;

// Patterns are "/" followed by segments, each either literal text or one placeholder:
//   <name>       one non-empty segment
//   <int:name>   one segment of decimal digits that fits a 64-bit integer
//   <path:name>  the rest of the path, slashes included (last segment only)
// When several patterns match a path, the most specific wins, compared segment by segment:
// literal text before <int:..> before <name> before <path:..>. So "/select/User" may have its
// own rules beside "/select/<model>".
class Router {
public:
    // Throws std::invalid_argument for a malformed pattern, a placeholder name used twice or a
    // pattern of the same shape already registered for one of the methods.
    void add(Method method, std::string_view pattern, Handler handler);
    void add(std::initializer_list<Method> methods, std::string_view pattern, Handler handler);

    // The handler for the request; fills the placeholders into `parameters`. HEAD is served by
    // GET routes. Throws HttpError 404 when no pattern matches and 405 with "Allow" when the
    // path is known under other methods only.
    const Handler& resolve(Method method, std::string_view path, PathParameters& parameters) const;

    // The methods of every route that matches the path (HEAD with GET, OPTIONS always),
    // or nothing for an unknown path.
    std::vector<Method> allowed_methods(std::string_view path) const;

    // Whether a route was registered for OPTIONS itself on this path.
    bool has_own_options(std::string_view path) const;

private:
    enum class SegmentKind { PATH, TEXT, INT, LITERAL };
    struct Segment {
        SegmentKind kind;
        std::string text; // literal text or placeholder name
    };
    struct Route {
        std::vector<Segment> segments;
        std::vector<Method> methods;
        Handler handler;
    };

    static std::vector<Segment> parse_pattern(std::string_view pattern);
    static bool match(const Route& route, const std::vector<std::string_view>& path_segments,
                      PathParameters* parameters);
    static std::vector<SegmentKind> specificity(const Route& route);

    std::vector<Route> routes_;
};

// "GET, HEAD, POST, OPTIONS"
std::string join_methods(const std::vector<Method>& methods);

} // namespace qel::http
