/*
 * Tracks which user each session belongs to and enforces the login rules. login checks the
 * credentials, throttles failures per user name and client address, upgrades legacy digests, and
 * stores the user id, an HMAC fingerprint of the stored digest and a fresh live session id. Each
 * get() trusts the session only while that id is live for the user, the row exists and the
 * fingerprint matches the current digest, so logout, eviction, or a new password or session key
 * ends it. With the login switch off, every check passes and no user is returned.
 * install_user_rules hooks this into the request-wide user and lock rules.
 */
#include "qeldispatch/model/session.hpp"

#include "common/text/excerpt.hpp"
#include "common/util/exception_text.hpp"
#include "common/util/failure_throttle.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/model.hpp"
#include "qeldispatch/model/user.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qeldispatch::model {

namespace {

// Every session_user function asks this first; when it is off they act as if no login is required.
bool module_login() {
    return is_switch_on(glo::setup, "module_login");
}

std::mutex key_mutex;
// Empty means not yet made; session_key() fills it under key_mutex.
std::string key; // made on first use when nobody set one

// The session ids of the sessions that logged in and have not ended, per user in the order in
// which they started. Kept in memory only: a restart ends every session anyway.
class LiveSessions {
public:
    // The id is made before taking the lock. Past the per-user limit the oldest id leaves both
    // maps, so with a limit of 2 a third login ends the first session.
    std::string start(long long user_id) {
        std::string id = random_string();
        const std::lock_guard lock(mutex_);
        auto& ids = per_user_[user_id];
        ids.push_back(id);
        users_[id] = user_id;
        if (ids.size() > session_user::MAX_SESSIONS_PER_USER) {
            users_.erase(ids.front());
            ids.pop_front();
        }
        return id;
    }

    // The id must also belong to this user, so a live id paired with some other user id is
    // refused.
    bool is_live(const std::string& id, long long user_id) const {
        const std::lock_guard lock(mutex_);
        const auto found = users_.find(id);
        return found != users_.end() && found->second == user_id;
    }

    // Unknown ids are ignored, so ending a session twice does nothing. A user's deque is removed
    // once empty, so the map holds no users without sessions.
    void end(const std::string& id) {
        const std::lock_guard lock(mutex_);
        const auto found = users_.find(id);
        if (found == users_.end()) {
            return;
        }
        auto& ids = per_user_[found->second];
        std::erase(ids, id);
        if (ids.empty()) {
            per_user_.erase(found->second);
        }
        users_.erase(found);
    }

private:
    mutable std::mutex mutex_;
    // users_ maps each session id to its user, and per_user_ holds each user's ids oldest first;
    // start and end keep the two maps in step.
    std::map<std::string, long long> users_;
    std::map<long long, std::deque<std::string>> per_user_;
};

LiveSessions& live_sessions() {
    static LiveSessions sessions;
    return sessions;
}

// Counts failures per user name key; it differs from the address throttle only in how many
// failures are free.
qel::FailureThrottle& name_throttle() {
    static qel::FailureThrottle throttle({FREE_LOGIN_FAILURES, 1.0, MAX_LOGIN_DELAY, 900.0, 10000});
    return throttle;
}

// More failures are free per address: several dispatchers may share one (a NAT router).
qel::FailureThrottle& address_throttle() {
    static qel::FailureThrottle throttle(
        {FREE_LOGIN_FAILURES_PER_ADDRESS, 1.0, MAX_LOGIN_DELAY, 900.0, 10000});
    return throttle;
}

// The check value of a stored password digest: HMAC-SHA256 under the session key, in hex.
std::string fingerprint(const std::string& digest) {
    // The key is read on every call, so replacing it with set_session_key changes every
    // fingerprint and thus voids every stored session check.
    const std::string mac_key = session_key();
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_key.data(), mac_key.size(),
                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), mac.data(),
                  mac.size(), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // Each byte becomes two hex digits, high nibble first: 0x3F gives "3f", so the 32-byte SHA-256
    // MAC yields 64 characters.
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (size_t index = 0; index < length; ++index) {
        hex += DIGITS[mac[index] >> 4U];
        hex += DIGITS[mac[index] & 0x0FU];
    }
    return hex;
}

// Lengths are compared openly; for equal lengths CRYPTO_memcmp takes the same time wherever the
// bytes differ.
bool same_secret(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// True when a LockedTable row ties this user to this table name.
bool holds_lock(long long user_id, const std::string& table_name) {
    return locked_table_model()
               .select()
               .where(locked_table::user.name, "=", user_id)
               .where(locked_table::table_name.name, "=", table_name)
               .count() > 0;
}

// Any LockedTable row of the user counts, whatever table it names.
bool holds_any_lock(long long user_id) {
    return locked_table_model().select().where(locked_table::user.name, "=", user_id).count() > 0;
}

// The number of characters of a UTF-8 text (for the log, which never shows the password).
size_t character_count(std::string_view text) {
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is the two bytes 0xC3
    // 0xA9 and counts once.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
    }));
}

// Also clears the session, so a failed attempt logs out whoever was logged in there before.
[[noreturn]] void fail_login() {
    spdlog::info("User login failed.");
    session_user::clear();
    throw UserInputError("{Login failed}");
}

// A failed login, counted for its user name and client address; past the free failures it is
// logged at WARNING with the delay that the next attempt must wait.
[[noreturn]] void fail_login(const std::string& name_key, const std::string& shown_name,
                             const std::string& client_address) {
    // Both counters grow on each failure; an empty address is not counted and shows in the log as
    // 0 failures from "None".
    const double name_delay = name_throttle().failed(name_key);
    const double address_delay =
        client_address.empty() ? 0.0 : address_throttle().failed(client_address);
    // Warns only once a failure carries a delay, that is beyond the free failures, and reports the
    // larger of the two delays.
    if (name_delay > 0.0 || address_delay > 0.0) {
        spdlog::warn("{} failed logins in a row for user {}, {} from {}: the next attempt must "
                     "wait {} s",
                     name_throttle().failures(name_key), shown_name,
                     client_address.empty() ? 0 : address_throttle().failures(client_address),
                     client_address.empty() ? std::string("None") : client_address,
                     std::max(name_delay, address_delay));
    }
    fail_login();
}

// Replaces an unsalted digest by the salted form, unless another request changed it meanwhile;
// `user` becomes the row as stored.
void upgrade_legacy_digest(Record& user, const std::string& password) {
    // Kept so the transaction can tell whether the stored digest changed after the login check
    // read it.
    const Value legacy = user.get(user::password_hash_sha256.name);
    const std::string digest = UserModel::calc_hash(password); // slow: outside the transaction
    db::database().with_transaction([&] {
        auto stored = user_model().find(*user.id());
        // If the row vanished meanwhile, user keeps the row that was read at login.
        if (!stored) {
            return;
        }
        // Only the unchanged legacy digest is replaced; a digest that another request set in
        // between is left alone.
        if (stored->get(user::password_hash_sha256.name) == legacy) {
            stored->set(user::password_hash_sha256.name, digest);
            user_model().save(*stored);
            spdlog::info("Password digest of user {} replaced by the salted form",
                         *stored->get(user::username));
        }
        // Taken in both cases, so put() fingerprints the digest actually stored and later get()
        // calls match it.
        user = std::move(*stored);
    });
}

} // namespace

// ---- session operations ----

namespace session_user {

bool is_logged_in() {
    // True while login is off, so callers need no separate check of the switch.
    return !module_login() || get().has_value();
}

bool can_edit_users() {
    if (!module_login()) {
        return true;
    }
    const auto user = get();
    // A missing flag means the user may not edit users, whereas a missing can_produce below means
    // allowed.
    return user && user->get(user::can_edit_users).value_or(false);
}

bool can_produce() {
    if (!module_login()) {
        return true;
    }
    const auto user = get();
    return user && user->get(user::can_produce).value_or(true);
}

// Gives the default both when login is off and when nobody is logged in.
std::optional<std::string> username(std::optional<std::string> default_value) {
    if (!module_login()) {
        return default_value;
    }
    const auto user = get();
    return user ? user->get(user::username) : default_value;
}

// Does nothing without the login switch or outside a request that has a session.
void put(const Record& user) {
    Session* session = current_session();
    if (!module_login() || session == nullptr) {
        return;
    }
    if (!user.id()) {
        throw std::logic_error("a user that was never saved cannot log in");
    }
    // Ends the live id of an earlier login in this session, so logging in again leaves no orphaned
    // id counting toward the user's limit.
    const Value previous = session->get(SESSION_ID);
    if (previous.is_string()) {
        live_sessions().end(previous.get<std::string>());
    }
    session->set(LOGGED_IN_USER_ID, *user.id());
    // Stores only the fingerprint and never the digest; an unset digest is fingerprinted as the
    // empty string.
    session->set(LOGGED_IN_USER_HASH,
                 fingerprint(user.get(user::password_hash_sha256).value_or("")));
    // A fresh id for each login; start may evict the user's oldest session.
    session->set(SESSION_ID, live_sessions().start(*user.id()));
}

std::optional<Record> get() {
    const Session* session = current_session();
    if (!module_login() || session == nullptr) {
        return std::nullopt;
    }
    const Value id = session->get(LOGGED_IN_USER_ID);
    const Value check = session->get(LOGGED_IN_USER_HASH);
    const Value session_id = session->get(SESSION_ID);
    // A missing or mistyped value, or an id no longer live for this user, means nobody is logged
    // in. That includes each session after a restart, since live ids are held in memory only.
    if (!id.is_number_integer() || !check.is_string() || !session_id.is_string() ||
        !live_sessions().is_live(session_id.get<std::string>(), id.get<long long>())) {
        return std::nullopt;
    }
    // The row is read anew on every call, so a deleted user loses the session at once.
    auto user = user_model().find(id.get<long long>());
    if (!user) {
        return std::nullopt;
    }
    const auto digest = user->get(user::password_hash_sha256);
    // An unset digest, or one that changed since login, no longer matches the fingerprint that
    // put() stored.
    if (!digest || !same_secret(fingerprint(*digest), check.get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return user;
}

// Ends the live id before erasing the keys; without a session it does nothing.
void clear() {
    if (Session* session = current_session()) {
        const Value session_id = session->get(SESSION_ID);
        if (session_id.is_string()) {
            live_sessions().end(session_id.get<std::string>());
        }
        session->erase(LOGGED_IN_USER_ID);
        session->erase(LOGGED_IN_USER_HASH);
        session->erase(SESSION_ID);
    }
}

} // namespace session_user

void audit_action(const std::string& message) {
    // "None" stands for the name when nobody is logged in or login is off.
    spdlog::info("AUDIT: {}, user {}", message, session_user::username().value_or("None"));
}

// ---- the session key ----

std::string session_key() {
    // Made lazily under key_mutex, so concurrent first callers all get the same key.
    const std::lock_guard lock(key_mutex);
    if (key.empty()) {
        key = random_string();
    }
    return key;
}

void set_session_key(std::string new_key) {
    // An empty key is refused because emptiness is what marks the key as not yet made.
    if (new_key.empty()) {
        throw std::invalid_argument("the session key must not be empty");
    }
    const std::lock_guard lock(key_mutex);
    key = std::move(new_key);
}

// ---- login and logout ----

Value login(const Value& credentials, const std::string& client_address) {
    // Non-object credentials leave both values null, which then fail the type check below as an
    // ordinary failed login.
    const Value name =
        credentials.is_object() ? credentials.value("username", Value(nullptr)) : Value(nullptr);
    const Value password =
        credentials.is_object() ? credentials.value("password", Value(nullptr)) : Value(nullptr);
    const std::string password_text = password.is_string() ? password.get<std::string>() : "";
    // A non-string name is shown through its JSON dump, passed through loggable for the log.
    const std::string shown_name =
        qel::text::loggable(name.is_string() ? name.get<std::string>() : name.dump());
    spdlog::debug("Login attempt of user {} with a password of {} characters", shown_name,
                  character_count(password_text));

    // The name as given is the throttle's key, cut so that long made-up names cost little
    // memory.
    const std::string name_key =
        qel::text::excerpt(name.is_string() ? name.get<std::string>() : name.dump());
    // Checked before the credentials are looked at, so a throttled name or address is refused with
    // 429 and a cleared session even with the right password.
    if (name_throttle().wait_left(name_key) > 0.0 ||
        (!client_address.empty() && address_throttle().wait_left(client_address) > 0.0)) {
        session_user::clear();
        throw UserInputError("{Too many failed logins, try again later}", 429);
    }
    // The name must be a string and the password a string or null; a null password is checked as
    // the empty string.
    if (!name.is_string() || !(password.is_null() || password.is_string())) {
        fail_login(name_key, shown_name, client_address);
    }
    // An unknown name and a wrong password take the same failure path and are counted alike.
    auto user = user_model().select().where(user::username.name, "=", name).first();
    const auto digest = user ? user->get(user::password_hash_sha256) : std::nullopt;
    if (!digest || !UserModel::check_password(password_text, *digest)) {
        fail_login(name_key, shown_name, client_address);
    }
    // Only the name's counter is reset on success; the address keeps its count.
    name_throttle().succeeded(name_key);
    // Runs before put(), so the session's fingerprint is taken from the upgraded digest.
    if (UserModel::is_legacy_digest(*digest)) {
        upgrade_legacy_digest(*user, password_text);
    }
    spdlog::info("User {} logged in", *user->get(user::username));
    session_user::put(*user);
    Value locks = Value::array();
    // The user's locks go back to the client so it knows which tables are barred.
    for (const auto& lock : user_model().locked_tables(*user->id())) {
        locks.push_back(locked_table_model().as_enhanced_dict(lock));
    }
    return {{"message", "{Logged in}"},
            {"user_locks", std::move(locks)},
            {"can_produce", user->get(user::can_produce).value_or(true)}};
}

// Clears both failure counters for all names and addresses.
void reset_login_throttle() {
    name_throttle().clear();
    address_throttle().clear();
}

Value logout() {
    // Logged before clear(), while the name is still known.
    spdlog::info("User {} logged out", session_user::username().value_or("None"));
    session_user::clear();
    return message_response("{Logged out}");
}

// ---- locks and rules ----

bool is_table_locked(const std::string& table_name) {
    // With no user, including when login is off, no table counts as locked.
    const auto user = session_user::get();
    return user && holds_lock(*user->id(), table_name);
}

void raise_if_table_locked(const std::string& table_name) {
    const auto user = session_user::get();
    if (user && holds_lock(*user->id(), table_name)) {
        throw TableLocked(user->get(user::username).value_or(""), table_name);
    }
}

void install_user_rules() {
    // Makes the session key now if none was set, instead of at the first fingerprint.
    session_key();
    // Lets request handling learn the current user's id and name from this session, or that there
    // is none.
    set_session_user_resolver([]() -> std::optional<RequestUser> {
        const auto user = session_user::get();
        if (!user) {
            return std::nullopt;
        }
        return RequestUser{*user->id(), user->get(user::username).value_or("")};
    });
    // Checks the LockedTable rows of the user the request resolved.
    set_table_lock_rule([](const Model& model, const RequestUser& user) {
        return holds_lock(user.id, model.name());
    });
    // Quick-add on a lockable table is barred for any user holding at least one lock, whatever
    // table it names; tables that are not lockable are never barred.
    set_quickadd_lock_rule([](const Model& model) {
        if (!is_lockable(model.name())) {
            return false;
        }
        const auto user = session_user::get();
        return user && holds_any_lock(*user->id());
    });
}

// ---- route wrappers ----

std::vector<std::string> traceback_lines(const std::exception_ptr& error) {
    // Splits the formatted exception into lines, trims trailing whitespace from each and drops
    // trailing empty lines: "a \nb\n" gives "a" and "b", and an empty text gives no lines.
    const std::string text = qel::format_exception(error);
    std::vector<std::string> lines;
    size_t start = 0;
    // The <= lets a text ending in a newline yield one last empty piece, which the loop below
    // removes.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // A line of only whitespace becomes empty, because npos + 1 wraps to zero.
        line.erase(line.find_last_not_of(" \t\r\f\v") + 1);
        lines.push_back(std::move(line));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

} // namespace qeldispatch::model
