// User and LockedTable: the people who may log in to the GUI, their rights, their password
// digests, and the master-data tables each of them may not write into.
//
// Passwords are stored as a salted, slow PBKDF2-HMAC-SHA256 digest in the self-describing form
// "pbkdf2_sha256$<iterations>$<salt, hex>$<derived key, hex>". Older databases hold unsalted
// SHA-256 digests (64 lowercase hexadecimal characters); they are still accepted and are
// replaced by the salted form at the user's next successful login.
#pragma once

#include "qeldispatch/model/record/model.hpp"
#include "qeldispatch/model/registry.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qeldispatch::model {

namespace user {
inline constexpr Field<std::string> username{"username"};
inline constexpr Field<std::string> password_hash_sha256{"password_hash_sha256"};
inline constexpr Field<bool> can_edit_users{"can_edit_users"};
inline constexpr Field<bool> can_produce{"can_produce"};
inline constexpr Field<std::string> phone{"phone"};
// The form-only field that carries a new password.
inline constexpr const char* PASSWORD = "_password";
} // namespace user

namespace locked_table {
inline constexpr Field<long long> user{"user"};
inline constexpr Field<std::string> table_name{"table_name"};
} // namespace locked_table

// The tables whose writing can be barred for a user are those that declare it (lockable_tables()
// and is_lockable() of the registry).

// The fields of a User that never leave the server in a record.
inline constexpr std::array<std::string_view, 1> HIDDEN_FIELDS = {user::password_hash_sha256.name};

// PBKDF2 iterations of new digests: 0.15 to 0.2 s per derivation on a server of the plant.
inline constexpr int DEFAULT_PASSWORD_WORK_FACTOR = 300000;
// Tests lower it to keep fast; digests keep the count they were made with.
void set_password_work_factor(int iterations);
int password_work_factor();

class UserModel : public Model {
public:
    UserModel();

    // The stored digest of a new password: the salted PBKDF2 form with the current work factor,
    // a fresh salt each time. The one place where password digests are made.
    static std::string calc_hash(std::string_view password);
    // Whether `password` gives `digest` (either form), compared in constant time; false for a
    // digest of neither form.
    static bool check_password(std::string_view password, std::string_view digest);
    // An unsalted SHA-256 digest of older databases.
    static bool is_legacy_digest(std::string_view digest);

    // The user's locks, oldest first (`locked_tables`).
    std::vector<Record> locked_tables(long long user_id) const;

    // The record without HIDDEN_FIELDS.
    Value as_enhanced_dict(const Record& record) const override;
    // Ignores an incoming digest; stores the digest of `_password`, which a new user must have
    // and which changes an existing user's password only when not empty.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // The declared rows; the password is required for a new user only, and an existing user's
    // form says that an empty one keeps the password.
    FormAndData get_form(Value data) const override;
    // A caller without `can_edit_users` gets no add button and no actions.
    Value get_list_form(const std::optional<RequestUser>& user) const override;
};

class LockedTableModel : public Model {
public:
    LockedTableModel();

    // Refuses a table name that is not lockable.
    void validate(Record& record) const override;
    // Adds `_table_name_str`, the caption key of the table's plural ("{Cars}").
    Value as_enhanced_dict(const Record& record) const override;
    // One field `table_name` offering the lockable tables not yet locked for the item's user.
    FormAndData get_form(Value data) const override;
};

const UserModel& user_model();
const LockedTableModel& locked_table_model();

// Whether the SHA-256 digest of `password` is `master_password_hash` (the setting that guards
// the console user management), compared in constant time.
bool matches_master_password(std::string_view password, std::string_view master_password_hash);

} // namespace qeldispatch::model
