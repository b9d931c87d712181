// The context of the HTTP request that a thread is serving, as far as the layers below the web
// need it: the browser's session and the acting user (audit stamps, table locks). Empty outside
// requests (main loop, re-indexer, console commands).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qeldispatch {

struct RequestUser {
    long long id = 0;
    std::string username;
};

// The entries that one browser keeps between its requests (the HTTP layer carries them in a
// signed cookie), and whether they changed, so that the cookie is written back only then.
class Session {
public:
    Session() = default;
    // Throws std::invalid_argument when `entries` is not an object.
    explicit Session(nlohmann::ordered_json entries);

    const nlohmann::ordered_json& entries() const { return entries_; }
    // The entry, or null when there is none.
    nlohmann::ordered_json get(const std::string& key) const;
    void set(const std::string& key, nlohmann::ordered_json value);
    // Removing an entry that is not there changes nothing.
    void erase(const std::string& key);
    bool modified() const { return modified_; }

private:
    nlohmann::ordered_json entries_ = nlohmann::ordered_json::object();
    bool modified_ = false;
};

// Opened by the HTTP layer around each request with the session read from the browser; when the
// request is done the layer reads `session()` back and, when it was modified, sends it to the
// browser again. Scopes nest and restore what was there before.
class RequestScope {
public:
    explicit RequestScope(Session session = Session());
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    Session& session() { return session_; }
    const Session& session() const { return session_; }

private:
    Session session_;
    Session* previous_;
};

// The session of the request that the calling thread is serving; nullptr outside requests.
Session* current_session();

// The user acting in the calling thread: the one of an open RequestUserScope, else the user that
// the session of the current request names, else nobody.
std::optional<RequestUser> current_user();

// How current_user() finds the user that the current request's session names (called only
// inside a request). The users module sets it at start; without it a session names nobody.
// Set it before other threads start.
void set_session_user_resolver(std::function<std::optional<RequestUser>()> resolver);

// Makes `user` the calling thread's acting user for the lifetime of the scope, whatever a
// session says (work done on behalf of a known user); scopes nest and restore what was there
// before.
class RequestUserScope {
public:
    explicit RequestUserScope(std::optional<RequestUser> user);
    ~RequestUserScope();
    RequestUserScope(const RequestUserScope&) = delete;
    RequestUserScope& operator=(const RequestUserScope&) = delete;

private:
    bool previous_set_;
    std::optional<RequestUser> previous_;
};

} // namespace qeldispatch
