/*
 * Stores user accounts and their per-user table locks, and makes and checks password digests.
 * `calc_hash` writes the salted PBKDF2-HMAC-SHA256 form using the process-wide work factor.
 * `check_password` accepts either that form or a bare 64-character SHA-256 hex digest, and
 * compares in constant time. `UserModel` keeps the digest out of outgoing records and turns an
 * incoming `_password` into a digest. It also adjusts the form and list for new users and
 * non-administrators. `LockedTableModel` limits lock rows to lockable tables and offers only the
 * tables not yet locked for the user.
 */
#include "qeldispatch/model/user.hpp"

#include "qeldispatch/base/helpers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>
#include <stdexcept>

namespace qeldispatch::model {

namespace {

constexpr std::string_view PBKDF2_SCHEME = "pbkdf2_sha256";
constexpr size_t SALT_BYTES = 16;
constexpr size_t DERIVED_KEY_BYTES = 32;

// Atomic so that tests or setup may change it while other threads hash; `calc_hash` reads it once
// per digest.
std::atomic<int> work_factor{DEFAULT_PASSWORD_WORK_FACTOR};

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
}

// Two lowercase digits per byte, high nibble first; byte 0xA7 becomes "a7".
std::string to_hex(const unsigned char* bytes, size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t index = 0; index < size; ++index) {
        hex += DIGITS[bytes[index] >> 4U];
        hex += DIGITS[bytes[index] & 0x0FU];
    }
    return hex;
}

// Lowercase hexadecimal text to bytes; nothing for any other text.
std::optional<std::string> from_hex(std::string_view hex) {
    // Odd lengths and uppercase digits are refused. "a7" decodes to 10 * 16 + 7 = 167.
    if (hex.size() % 2 != 0 || !is_lower_hex(hex)) {
        return std::nullopt;
    }
    const auto nibble = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t index = 0; index < hex.size(); index += 2) {
        bytes += static_cast<char>(nibble(hex[index]) * 16 + nibble(hex[index + 1]));
    }
    return bytes;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// The derived key is always 32 bytes, so the result is 64 hex characters. A failure in the library
// throws rather than returning partial text.
std::string pbkdf2_hex(std::string_view password, std::string_view salt, int iterations) {
    std::array<unsigned char, DERIVED_KEY_BYTES> derived{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(derived.size()), derived.data()) != 1) {
        throw std::runtime_error("PBKDF2 key derivation failed");
    }
    return to_hex(derived.data(), derived.size());
}

// The parts of "pbkdf2_sha256$<iterations>$<salt hex>$<key hex>".
struct Pbkdf2Digest {
    int iterations;
    std::string salt;
    // Points into the parsed digest text, so it is valid only while that text lives; `salt` is an
    // owned copy.
    std::string_view key_hex;
};

std::optional<Pbkdf2Digest> parse_pbkdf2(std::string_view digest) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Splits on every '$'. The final piece runs to the end because `npos - start` takes the rest,
    // so a trailing '$' adds an empty fifth part that is refused below.
    while (true) {
        const size_t separator = digest.find('$', start);
        parts.push_back(digest.substr(start, separator - start));
        if (separator == std::string_view::npos) {
            break;
        }
        start = separator + 1;
    }
    if (parts.size() != 4 || parts[0] != PBKDF2_SCHEME) {
        return std::nullopt;
    }
    int iterations = 0;
    const auto [end, error] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The count must be the whole field and at least 1; "-5" parses but is refused, and "12x"
    // fails the end check.
    if (error != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1) {
        return std::nullopt;
    }
    auto salt = from_hex(parts[2]);
    // The salt must be non-empty, even-length lowercase hex, and the key exactly 64 lowercase hex
    // characters, the same length `pbkdf2_hex` produces.
    if (!salt || salt->empty() || parts[3].size() != DERIVED_KEY_BYTES * 2 ||
        !is_lower_hex(parts[3])) {
        return std::nullopt;
    }
    return Pbkdf2Digest{iterations, std::move(*salt), parts[3]};
}

// Null, the number 0 and the empty string all mean a record that has no id yet.
bool is_empty_id(const Value& value) {
    return value.is_null() || (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::string joined_lockable_tables() {
    std::string text;
    for (const auto& name : lockable_tables()) {
        // Lockable tables "A" and "B" give "A, B", the list quoted in the refusal of
        // `LockedTableModel::validate`.
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

constexpr const char* TABLE_NAME_STR = "_table_name_str";

TableDeclaration user_declaration() {
    return {
        TableSpec(
            "User", SEARCHABLE,
            {
                text_field(user::username).set_unique().set_caption("{Username}").set_required(),
                text_field(user::password_hash_sha256),
                boolean_field(user::can_edit_users).set_nullable().set_default(false),
                boolean_field(user::can_produce).set_nullable().set_default(true),
                text_field(user::phone).set_nullable().set_caption("{phone}"),
            }),
        TableFacts{.position = 35, .routes = SELECT_DETAIL, .administered = true},
        {
            form_row(user::username),
            form_row(user::PASSWORD).with_title("{Password}"),
            form_row(user::phone),
            form_row(user::can_edit_users),
            form_row(user::can_produce),
        },
        {
            list_column(user::username),
            list_column(user::can_edit_users),
            list_column(user::can_produce),
            list_column(user::phone),
        },
    };
}

TableDeclaration locked_table_declaration() {
    return {
        TableSpec("LockedTable", SEARCHABLE,
                  {
                      foreign_key(locked_table::user, "User", OnDelete::CASCADE),
                      text_field(locked_table::table_name).set_caption("{table_name}"),
                  },
                  {{locked_table::user.name, locked_table::table_name.name}}),
        TableFacts{.position = 34,
                   .routes = SELECT_DETAIL,
                   .add_button = false,
                   .row_actions = REMOVE,
                   .administered = true},
        {form_row(locked_table::table_name)},
        {list_column(TABLE_NAME_STR).with_title("{table_name}").not_searched()},
    };
}

} // namespace

void set_password_work_factor(int iterations) {
    if (iterations < 1) {
        throw std::invalid_argument("the password work factor must be at least 1");
    }
    work_factor.store(iterations);
}

int password_work_factor() {
    return work_factor.load();
}

// ---- User ----

UserModel::UserModel() : Model(user_declaration()) {}

// A new random 16-byte salt each call makes two digests of the same password differ. The salt's
// hex and the iteration count are written into the digest so that `check_password` can recompute
// it later.
std::string UserModel::calc_hash(std::string_view password) {
    std::array<unsigned char, SALT_BYTES> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    const int iterations = password_work_factor();
    const std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
    return std::string(PBKDF2_SCHEME) + "$" + std::to_string(iterations) + "$" +
           to_hex(salt.data(), salt.size()) + "$" + pbkdf2_hex(password, salt_bytes, iterations);
}

// A PBKDF2 digest contains '$' and letters past 'f', so it can never pass this test.
bool UserModel::is_legacy_digest(std::string_view digest) {
    return digest.size() == 64 && is_lower_hex(digest);
}

// Legacy digests are tested first. Anything that is neither form, including an empty digest, fails
// parsing and returns false.
bool UserModel::check_password(std::string_view password, std::string_view digest) {
    if (is_legacy_digest(digest)) {
        return same_secret(sha256_hex(password), digest);
    }
    const auto parsed = parse_pbkdf2(digest);
    return parsed &&
           same_secret(pbkdf2_hex(password, parsed->salt, parsed->iterations), parsed->key_hex);
}

// Ordered by id, which the header describes as oldest first.
std::vector<Record> UserModel::locked_tables(long long user_id) const {
    return locked_table_model()
        .select()
        .where(locked_table::user.name, "=", user_id)
        .order_by(ID)
        .all();
}

Value UserModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    for (const auto field : HIDDEN_FIELDS) {
        mapping.erase(std::string(field));
    }
    return mapping;
}

// The incoming digest is always dropped, so a client can never set it directly; only `_password`
// leads to a new digest.
void UserModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    Value password = nullptr;
    if (data.is_object()) {
        data.erase(user::password_hash_sha256.name);
        password = data.value(user::PASSWORD, Value(nullptr));
    }
    // The refusals never show the value: it is meant to be a password.
    const std::string password_field = name() + "." + user::PASSWORD;
    if (!password.is_null() && !password.is_string()) {
        throw ValueError(password_field + ": String expected");
    }
    if (create && password.is_null()) {
        throw ValueError(password_field + "=None: Non-nullable field");
    }
    // On a copy, so that a refusal further on leaves the record as it was.
    Record updated = record;
    // On create, even an empty string is hashed. On update, an empty string keeps the existing
    // digest.
    if (password.is_string() && (create || !password.get_ref<const std::string&>().empty())) {
        updated.set(user::password_hash_sha256.name, calc_hash(password.get<std::string>()));
    }
    // The base conversion runs on the copy after the digest is set. If it throws, `record` is left
    // unchanged.
    Model::from_enhanced_dict(updated, std::move(data), create);
    record = std::move(updated);
}

FormAndData UserModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    // A form for data with no id, or for no object at all, counts as a new user.
    const bool is_new = !item.is_object() || is_empty_id(item.value(ID, Value(nullptr)));
    for (Value& field : result.form["fields"]) {
        if (field.value("k", "") == user::PASSWORD) {
            field["required"] = is_new;
            if (!is_new) {
                field["hint"] = "{Leave password field empty if you do not want to change it}";
            }
        }
    }
    return result;
}

Value UserModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    if (user) {
        // A caller whose record is not found is treated as a non-administrator.
        const auto caller = find(user->id);
        const bool administrator = caller && caller->get(user::can_edit_users).value_or(false);
        if (!administrator) {
            form["actions"] = Value::array();
            form["add_button"] = false;
        }
    }
    return form;
}

// ---- LockedTable ----

LockedTableModel::LockedTableModel() : Model(locked_table_declaration()) {}

// Non-string values, null included, are also refused, and the message shows them through
// `literal`.
void LockedTableModel::validate(Record& record) const {
    const Value& table_name = record.get(locked_table::table_name.name);
    if (!table_name.is_string() || !is_lockable(table_name.get_ref<const std::string&>())) {
        const std::string shown =
            table_name.is_string() ? table_name.get<std::string>() : literal(table_name);
        throw ValueError("Table '" + shown + "' is not lockable, use one of [" +
                         joined_lockable_tables() + "]");
    }
}

Value LockedTableModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const Value& table_name = record.get(locked_table::table_name.name);
    // "Car" gives "{Cars}"; a non-string table name gives an empty string.
    mapping[TABLE_NAME_STR] =
        table_name.is_string() ? Value("{" + table_name.get<std::string>() + "s}") : Value("");
    return mapping;
}

FormAndData LockedTableModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    const Value owner =
        item.is_object() ? item.value(locked_table::user.name, Value(nullptr)) : Value(nullptr);
    // Collects the tables already locked for the item's user; without a user id nothing counts as
    // locked.
    std::set<std::string> locked;
    if (!is_empty_id(owner)) {
        for (const auto& lock : select().where(locked_table::user.name, "=", owner).all()) {
            locked.insert(*lock.get(locked_table::table_name));
        }
    }
    // The first option, with id 0, is the "---" placeholder; each lockable table not yet locked
    // follows in registry order.
    Value options = Value::array({{{"id", 0}, {"title", "---"}}});
    for (const auto& table_name : lockable_tables()) {
        if (!locked.contains(table_name)) {
            options.push_back({{"id", table_name}, {"title", "{" + table_name + "s}"}});
        }
    }
    // The declaration has a single form row, `table_name`, so it is field 0.
    result.form["fields"][0]["options"] = std::move(options);
    return result;
}

const UserModel& user_model() {
    static const UserModel model;
    return model;
}

const LockedTableModel& locked_table_model() {
    static const LockedTableModel model;
    return model;
}

// An unsalted SHA-256 of the password, compared in constant time against the stored setting.
bool matches_master_password(std::string_view password, std::string_view master_password_hash) {
    return same_secret(sha256_hex(password), master_password_hash);
}

} // namespace qeldispatch::model
