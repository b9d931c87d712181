/*
 * Keeps, per thread, a pointer to the current request's session and an optional override of the
 * acting user. RequestScope and RequestUserScope install their values on construction and put back
 * the previous ones on destruction, so scopes must end in the reverse order of opening.
 * current_user prefers the override, then asks the one process-wide resolver, which is consulted
 * only while a session is set.
 */
#include "qeldispatch/base/request_context.hpp"

#include <stdexcept>
#include <utility>

namespace qeldispatch {

namespace {

// Points at the session_ member of the innermost open RequestScope of this thread, so it is valid
// only while that scope lives.
thread_local Session* thread_session = nullptr;
// Set by a RequestUserScope: the user then comes from there, not from the session.
thread_local bool thread_user_set = false;
// Read only while thread_user_set is true; it may then hold nullopt, which means that nobody acts
// even inside a request.
thread_local std::optional<RequestUser> thread_user;

// A function-local static shared by all threads; it is built on first use, whatever the order of
// static initialization.
std::function<std::optional<RequestUser>()>& session_user_resolver() {
    static std::function<std::optional<RequestUser>()> resolver;
    return resolver;
}

} // namespace

Session::Session(nlohmann::ordered_json entries) : entries_(std::move(entries)) {
    if (!entries_.is_object()) {
        throw std::invalid_argument("the entries of a session must be an object");
    }
}

nlohmann::ordered_json Session::get(const std::string& key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nlohmann::ordered_json(nullptr) : *found;
}

void Session::set(const std::string& key, nlohmann::ordered_json value) {
    entries_[key] = std::move(value);
    modified_ = true;
}

void Session::erase(const std::string& key) {
    // Only a real removal marks the session modified, so erasing an absent key does not cause the
    // cookie to be written back.
    if (entries_.erase(key) > 0) {
        modified_ = true;
    }
}

RequestScope::RequestScope(Session session)
    : session_(std::move(session)), previous_(thread_session) {
    thread_session = &session_;
}

RequestScope::~RequestScope() {
    thread_session = previous_;
}

Session* current_session() {
    return thread_session;
}

std::optional<RequestUser> current_user() {
    if (thread_user_set) {
        // An open RequestUserScope wins even when it holds nullopt, which hides the session's
        // user.
        return thread_user;
    }
    const auto& resolver = session_user_resolver();
    if (thread_session == nullptr || !resolver) {
        return std::nullopt;
    }
    return resolver();
}

void set_session_user_resolver(std::function<std::optional<RequestUser>()> resolver) {
    session_user_resolver() = std::move(resolver);
}

RequestUserScope::RequestUserScope(std::optional<RequestUser> user)
    : previous_set_(thread_user_set), previous_(std::move(thread_user)) {
    thread_user_set = true;
    thread_user = std::move(user);
}

RequestUserScope::~RequestUserScope() {
    thread_user_set = previous_set_;
    thread_user = std::move(previous_);
}

} // namespace qeldispatch
