/*
 * Builds and queries a route table. add() parses each pattern into typed segments, refuses a
 * pattern whose shape and one of its methods are already taken, and appends the route; resolve()
 * splits the request path into views, tests every route with match(), keeps the one whose
 * specificity() compares greatest, then runs match() again to fill the parameters.
 * allowed_methods() and has_own_options() scan the same routes without choosing one. resolve()
 * returns a reference into routes_, so adding a route afterwards may invalidate it.
 */
#include "common/http/router.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace qel::http {

namespace {

// A name starts with a letter or underscore and goes on with letters, digits or underscores, so
// "1x" and "na-me" fail.
bool is_placeholder_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char character) {
        return std::isalnum(static_cast<unsigned char>(character)) || character == '_';
    });
}

// The digit check comes first because from_chars would accept a leading minus sign; from_chars
// then rejects values beyond int64, so "99999999999999999999" is not an int segment.
bool is_int_segment(std::string_view segment) {
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), [](char character) {
            return character >= '0' && character <= '9';
        })) {
        return false;
    }
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(segment.data(), segment.data() + segment.size(), value);
    return error == std::errc() && end == segment.data() + segment.size();
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; a path not starting with "/" -> nothing.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // No leading slash gives no segments, which every caller treats as matching nothing: a thrown
    // pattern error, a 404, an empty method list or false.
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        // The views point into the caller's string and live only as long as it; a trailing slash
        // adds an empty last segment, as "/a/" gives {"a", ""}.
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Keeps first-seen order and drops repeats.
void add_method(std::vector<Method>& methods, Method method) {
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
        methods.push_back(method);
    }
}

} // namespace

// Joins with ", " and no trailing separator; an empty list gives an empty string.
std::string join_methods(const std::vector<Method>& methods) {
    std::string text;
    for (const Method method : methods) {
        if (!text.empty()) {
            text += ", ";
        }
        text += method_name(method);
    }
    return text;
}

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
    const std::vector<std::string_view> parts = split_path(pattern);
    // Empty only for patterns not starting with '/', such as "" or "detail"; "/" gives one empty
    // literal segment.
    if (parts.empty()) {
        throw std::invalid_argument("a route pattern begins with \"/\": \"" + std::string(pattern) +
                                    "\"");
    }
    std::vector<Segment> segments;
    std::vector<std::string> names;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string_view part = parts[index];
        const auto fail = [&](const std::string& reason) {
            throw std::invalid_argument(reason + " in route pattern \"" + std::string(pattern) +
                                        "\"");
        };
        if (part.find_first_of("<>") == std::string_view::npos) {
            segments.push_back({SegmentKind::LITERAL, std::string(part)});
            continue;
        }
        // A size below 3 rules out "<>", which has no name.
        if (part.size() < 3 || part.front() != '<' || part.back() != '>') {
            fail("a placeholder must fill its whole segment");
        }
        std::string_view inside = part.substr(1, part.size() - 2);
        SegmentKind kind = SegmentKind::TEXT;
        // Only the text before the first colon names a kind; a colon later in the name fails the
        // name check.
        if (const std::size_t colon = inside.find(':'); colon != std::string_view::npos) {
            const std::string_view converter = inside.substr(0, colon);
            if (converter == "int") {
                kind = SegmentKind::INT;
            } else if (converter == "path") {
                kind = SegmentKind::PATH;
            } else {
                fail("unknown placeholder kind \"" + std::string(converter) + "\"");
            }
            inside.remove_prefix(colon + 1);
        }
        if (!is_placeholder_name(inside)) {
            fail("bad placeholder name \"" + std::string(inside) + "\"");
        }
        // Names are compared within this pattern only; other routes may reuse them.
        if (std::find(names.begin(), names.end(), inside) != names.end()) {
            fail("placeholder \"" + std::string(inside) + "\" used twice");
        }
        // PATH must be last because match() returns as soon as it reaches it.
        if (kind == SegmentKind::PATH && index + 1 != parts.size()) {
            fail("a <path:..> placeholder must come last");
        }
        names.emplace_back(inside);
        segments.push_back({kind, std::string(inside)});
    }
    return segments;
}

void Router::add(Method method, std::string_view pattern, Handler handler) {
    add({method}, pattern, std::move(handler));
}

void Router::add(std::initializer_list<Method> methods, std::string_view pattern, Handler handler) {
    // Parsing comes first, so a bad pattern throws before the methods or handler are checked.
    Route route{parse_pattern(pattern), {}, std::move(handler)};
    for (const Method method : methods) {
        add_method(route.methods, method);
    }
    // An empty method list or a null handler is refused.
    if (route.methods.empty() || !route.handler) {
        throw std::invalid_argument("route \"" + std::string(pattern) +
                                    "\" needs a method and a handler");
    }
    // Two patterns have the same shape when their kinds agree position by position and literals
    // agree in text; placeholder names are ignored, so "/detail/<other>" collides with
    // "/detail/<name>". The four-iterator std::equal also requires equal lengths.
    const auto same_shape = [&route](const Route& other) {
        return std::equal(route.segments.begin(), route.segments.end(), other.segments.begin(),
                          other.segments.end(), [](const Segment& left, const Segment& right) {
                              return left.kind == right.kind &&
                                     (left.kind != SegmentKind::LITERAL || left.text == right.text);
                          });
    };
    for (const Route& other : routes_) {
        if (!same_shape(other)) {
            continue;
        }
        // The same shape may be registered again under other methods; any shared method throws.
        for (const Method method : route.methods) {
            if (std::find(other.methods.begin(), other.methods.end(), method) !=
                other.methods.end()) {
                throw std::invalid_argument("route \"" + std::string(pattern) +
                                            "\" is already registered for " +
                                            std::string(method_name(method)));
            }
        }
    }
    // Routes stay in registration order, which resolve() walks.
    routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& path_segments,
                   PathParameters* parameters) {
    const std::vector<Segment>& segments = route.segments;
    // segments is never empty, since parse_pattern() throws when there are no parts.
    const bool ends_with_path = segments.back().kind == SegmentKind::PATH;
    // A trailing PATH needs at least as many path segments, the extras going into it; otherwise
    // the counts must be equal.
    if (ends_with_path ? path_segments.size() < segments.size()
                       : path_segments.size() != segments.size()) {
        return false;
    }
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const Segment& segment = segments[index];
        const std::string_view part = path_segments[index];
        switch (segment.kind) {
        case SegmentKind::LITERAL:
            if (part != segment.text) {
                return false;
            }
            break;
        case SegmentKind::INT:
            if (!is_int_segment(part)) {
                return false;
            }
            break;
        case SegmentKind::TEXT:
            // A TEXT placeholder refuses an empty segment, which is how "/select/" misses
            // "/select/<model>".
            if (part.empty()) {
                return false;
            }
            break;
        case SegmentKind::PATH: {
            // The segments are views into one path, so the rest is one contiguous view.
            const std::string_view last = path_segments.back();
            // For "/static/js/app.js" against "/static/<path:file>", part is "js" and last is
            // "app.js", so rest spans "js/app.js".
            const std::string_view rest(
                part.data(), static_cast<std::size_t>(last.data() + last.size() - part.data()));
            // Empty only after a trailing slash, as in "/static/", which then matches no route.
            if (rest.empty()) {
                return false;
            }
            if (parameters != nullptr) {
                parameters->insert_or_assign(segment.text, std::string(rest));
            }
            return true;
        }
        }
        // insert_or_assign replaces any earlier value under the same name.
        if (parameters != nullptr && segment.kind != SegmentKind::LITERAL) {
            parameters->insert_or_assign(segment.text, std::string(part));
        }
    }
    return true;
}

// SegmentKind is declared PATH, TEXT, INT, LITERAL, so comparing these vectors lexicographically
// ranks literal above int, int above text and text above path at the first position where two
// routes differ; for "/items/7", {LITERAL, INT} beats {LITERAL, TEXT}.
std::vector<Router::SegmentKind> Router::specificity(const Route& route) {
    std::vector<SegmentKind> kinds;
    kinds.reserve(route.segments.size());
    for (const Segment& segment : route.segments) {
        kinds.push_back(segment.kind);
    }
    return kinds;
}

const Handler& Router::resolve(Method method, std::string_view path,
                               PathParameters& parameters) const {
    const std::vector<std::string_view> path_segments = split_path(path);
    // HEAD is looked up as GET, so GET routes answer HEAD and a path served only by POST gives 405
    // for HEAD.
    const Method wanted = method == Method::HEAD ? Method::GET : method;
    const Route* best = nullptr;
    bool path_known = false;
    for (const Route& route : routes_) {
        // Matching ignores the method at first, so path_known records a path served under some
        // other method, which turns the 404 into a 405.
        if (path_segments.empty() || !match(route, path_segments, nullptr)) {
            continue;
        }
        path_known = true;
        const bool answers =
            std::find(route.methods.begin(), route.methods.end(), wanted) != route.methods.end();
        // The strict comparison keeps the earlier route when two specificities are equal.
        if (answers && (best == nullptr || specificity(route) > specificity(*best))) {
            best = &route;
        }
    }
    if (best == nullptr) {
        if (path_known) {
            // The Allow field comes from allowed_methods(), so it lists HEAD and OPTIONS besides
            // the registered methods.
            throw HttpError(405, "The method is not allowed for the requested URL.",
                            {{"Allow", join_methods(allowed_methods(path))}});
        }
        throw HttpError(404, "The requested URL was not found on the server.");
    }
    // The first pass matched with null parameters, so they are cleared and filled only from the
    // winning route.
    parameters.clear();
    match(*best, path_segments, &parameters);
    return best->handler;
}

std::vector<Method> Router::allowed_methods(std::string_view path) const {
    const std::vector<std::string_view> path_segments = split_path(path);
    std::vector<Method> methods;
    if (path_segments.empty()) {
        return methods;
    }
    for (const Route& route : routes_) {
        if (!match(route, path_segments, nullptr)) {
            continue;
        }
        for (const Method method : route.methods) {
            add_method(methods, method);
        }
    }
    // An unknown path gets no methods, not even OPTIONS.
    if (methods.empty()) {
        return methods;
    }
    // HEAD follows GET as in resolve(), and every known path gets OPTIONS.
    if (std::find(methods.begin(), methods.end(), Method::GET) != methods.end()) {
        add_method(methods, Method::HEAD);
    }
    add_method(methods, Method::OPTIONS);
    // A fixed order, so that the field reads the same whatever the order of registration.
    std::sort(methods.begin(), methods.end());
    return methods;
}

bool Router::has_own_options(std::string_view path) const {
    const std::vector<std::string_view> path_segments = split_path(path);
    if (path_segments.empty()) {
        return false;
    }
    // Only routes listing OPTIONS themselves count; the OPTIONS that allowed_methods() adds to
    // every known path does not.
    return std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
        return std::find(route.methods.begin(), route.methods.end(), Method::OPTIONS) !=
                   route.methods.end() &&
               match(route, path_segments, nullptr);
    });
}

} // namespace qel::http
