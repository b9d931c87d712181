// Who is logged in: the session operations over the current request's session, login and
// logout, the route wrappers that depend on them, and the table-lock rules of the record layer.
// With the setting `module_login` off nobody logs in and everybody has every right.
//
// A logged-in session holds the user's id, a check value (the HMAC-SHA256, under the process's
// session key, of the user's stored password digest) and a session id that the server keeps in
// memory while the session lives. The digest itself never leaves the server; logout (or a failed
// login from the same browser) forgets the session id, so a copied cookie is dead from then on;
// a new password (or a deleted user) ends the user's sessions at their next request, and a
// restart (new key, empty memory) ends all of them.
//
// Failed logins are slowed down per user name and per client address: after
// FREE_LOGIN_FAILURES failures in a row of one name (FREE_LOGIN_FAILURES_PER_ADDRESS of one
// address), each further attempt must wait 1, 2, 4 ... up to MAX_LOGIN_DELAY seconds after the
// last failure, and is refused with 429 before that. A successful login clears its user name's
// count; a quiet quarter of an hour clears any.
#pragma once

#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/model/record/record.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qeldispatch::model {

namespace session_user {

inline constexpr const char* LOGGED_IN_USER_ID = "logged_in_user_id";
inline constexpr const char* LOGGED_IN_USER_HASH = "logged_in_user_hash";
inline constexpr const char* SESSION_ID = "session_id";

// True with the module off; else whether get() gives a user.
bool is_logged_in();
// True with the module off; else the user's right (null as false); false for nobody.
bool can_edit_users();
// True with the module off; else false only for an explicit false or for nobody.
bool can_produce();
// The default with the module off or nobody logged in; else the user's name.
std::optional<std::string> username(std::optional<std::string> default_value = std::nullopt);
// Stores the user in the session under a new session id; nothing with the module off or outside
// a request.
void put(const Record& user);
// The logged-in user, read from the database: the one whose id and current digest the session
// names. Nothing with the module off, outside a request, or when the session does not match.
std::optional<Record> get();
// Removes the session's entries and ends its session id, whatever the module switch.
void clear();

// Sessions kept per user; a further login ends the user's least recently started one.
inline constexpr std::size_t MAX_SESSIONS_PER_USER = 64;

} // namespace session_user

// The log line "AUDIT: <message>, user <name>" at info level (None when nobody is logged in).
void audit_action(const std::string& message);

// The process's session key, made at start from a fresh random value (so a restart ends every
// session). The HTTP layer signs the session cookie with it.
std::string session_key();
// Replaces the key (tests; a key kept between runs would keep sessions alive over restarts).
void set_session_key(std::string key);

inline constexpr int FREE_LOGIN_FAILURES = 5;
inline constexpr int FREE_LOGIN_FAILURES_PER_ADDRESS = 20;
inline constexpr double MAX_LOGIN_DELAY = 30.0;

// Checks the credentials {"username", "password"} (a missing or null password counts as empty)
// and logs the user in: {"message": "{Logged in}", "user_locks": [the locks in their enhanced
// form], "can_produce": bool}. A digest of the older unsalted form is replaced by the salted form.
// Wrong credentials clear the session and throw UserInputError "{Login failed}"; an attempt that
// comes too soon after repeated failures of its user name or `client_address` throws
// UserInputError "{Too many failed logins, try again later}" with status 429 without looking at
// the password.
Value login(const Value& credentials, const std::string& client_address = {});
// Forgets every count of failed logins (tests).
void reset_login_throttle();
// {"message": "{Logged out}"}.
Value logout();

// Whether the logged-in user holds a lock on the table; never with the module off or nobody
// logged in.
bool is_table_locked(const std::string& table_name);
// Throws TableLocked when is_table_locked(table_name).
void raise_if_table_locked(const std::string& table_name);

// Makes the session key and installs the rules that need users: the current user of a request
// (current_user()), the locked lists and the quick-add rule of smart fields. Start-up calls it
// once the database is open.
void install_user_rules();

// Wraps a route so that it fails with UnauthorizedUser "Login required" (401) unless
// session_user::is_logged_in().
template <class Route>
auto login_required(Route route) {
    return [route = std::move(route)](auto&&... arguments) -> decltype(auto) {
        if (!session_user::is_logged_in()) {
            throw UnauthorizedUser("Login required");
        }
        return route(std::forward<decltype(arguments)>(arguments)...);
    };
}

// The lines of a failure's trace for an answer: its type and message and those of its causes,
// trailing white space removed.
std::vector<std::string> traceback_lines(const std::exception_ptr& error);

namespace detail {
template <class Type>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Type&) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace detail

// Wraps a printout route: the framework's HTTP errors (`PassThrough`, such as not found or
// method not allowed) go through unchanged; any other failure, the ApiException family included,
// becomes TemplateError "Template error" carrying the failure and its trace.
template <class... PassThrough, class Route>
auto rich_template_error(Route route) {
    return [route = std::move(route)](auto&&... arguments) -> decltype(auto) {
        try {
            return route(std::forward<decltype(arguments)>(arguments)...);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if ((detail::holds<PassThrough>(error) || ...)) {
                throw;
            }
            throw TemplateError("Template error", error, traceback_lines(error));
        }
    };
}

} // namespace qeldispatch::model
