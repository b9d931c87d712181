#include "qeldispatch/web/list_query.hpp"

#include "common/text/excerpt.hpp"
#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/preferred_ordering.hpp"
#include "qeldispatch/model/registry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

namespace qeldispatch::web {

namespace {

using model::Model;
namespace preferred = model::preferred_ordering;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// The orderings remembered per table and user. This list alone writes PreferredOrdering (the
// deletion of a user removes that user's rows), so a row once read is kept here and a request
// needs no read of that table. An entry names its database (one mounted later starts empty) and
// the user's id and name: the id of a deleted user may be given to a new user, whose ordering is
// then not the deleted user's. An entry changes only once the write it mirrors is committed.
class RememberedOrderings {
public:
    using Key = std::tuple<std::uint64_t, std::string, std::optional<long long>, std::string>;

    static Key key_of(const std::string& table, const std::optional<RequestUser>& user) {
        return {db::database().serial(), table,
                user ? std::optional<long long>(user->id) : std::nullopt,
                user ? user->username : std::string()};
    }

    std::optional<model::Record> find(const Key& key) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    void keep(Key key, model::Record record) {
        db::database().after_commit([this, key = std::move(key), record = std::move(record)] {
            const std::lock_guard lock(mutex_);
            entries_.insert_or_assign(key, record);
        });
    }

    void forget(const Key& key) {
        const std::lock_guard lock(mutex_);
        entries_.erase(key);
    }

private:
    std::mutex mutex_;
    std::map<Key, model::Record> entries_;
};

RememberedOrderings& remembered_orderings() {
    static RememberedOrderings orderings;
    return orderings;
}

// The stored ordering of a table for a user (the anonymous user shares one row per table), the
// row made with the default ordering when there is none.
model::Record stored_ordering(const std::string& table, const std::optional<RequestUser>& user,
                              const std::string& default_ordering, bool& created) {
    const Model& orderings = model::preferred_ordering_model();
    model::Query query = orderings.select().where(preferred::table_name.name, "=", table);
    if (user) {
        query.where(preferred::user.name, "=", user->id);
    } else {
        query.where_null(preferred::user.name);
    }
    if (auto found = query.first()) {
        created = false;
        return std::move(*found);
    }
    created = true;
    model::Record record = orderings.new_record();
    record.set(preferred::table_name.name, table);
    record.set(preferred::user.name, user ? Value(user->id) : Value(nullptr));
    record.set(preferred::order_by.name, default_ordering);
    orderings.save(record);
    return record;
}

// The remembered ordering of a table for a user: the kept one, else the stored one. `created`
// tells whether the row was made now.
model::Record remembered_ordering(const std::string& table, const std::optional<RequestUser>& user,
                                  const std::string& default_ordering, bool& created) {
    auto key = RememberedOrderings::key_of(table, user);
    if (auto kept = remembered_orderings().find(key)) {
        created = false;
        return std::move(*kept);
    }
    model::Record record = stored_ordering(table, user, default_ordering, created);
    remembered_orderings().keep(std::move(key), record);
    return record;
}

// Remembers `ordering` as the user's choice for the table.
void remember_ordering(model::Record& remembered, const std::string& ordering,
                       const std::optional<RequestUser>& user) {
    const Model& orderings = model::preferred_ordering_model();
    const std::string table = remembered.get(preferred::table_name.name).get<std::string>();
    auto key = RememberedOrderings::key_of(table, user);
    remembered.set(preferred::order_by.name, ordering);
    try {
        orderings.save(remembered);
    } catch (const InstanceNotFound&) {
        // The kept row is gone with a deleted user whose id and name a new user has now.
        remembered_orderings().forget(key);
        bool created = false;
        remembered = stored_ordering(table, user, ordering, created);
        if (!created) {
            remembered.set(preferred::order_by.name, ordering);
            orderings.save(remembered);
        }
    }
    remembered_orderings().keep(std::move(key), remembered);
}

bool is_line_break(char ch) {
    return ch == '\n' || ch == '\r';
}

// The value of a filter from the text after its operator: without the blanks around it, at least
// one character and no line break. Text of blanks alone gives its last blank that is no line
// break, as a value of one character.
std::optional<std::string_view> filter_value(std::string_view rest) {
    const std::string_view value = qel::text::trim_blanks(rest);
    if (value.empty()) {
        const auto kept = std::find_if_not(rest.rbegin(), rest.rend(), is_line_break);
        if (kept == rest.rend()) {
            return std::nullopt;
        }
        return rest.substr(static_cast<size_t>(rest.rend() - kept) - 1, 1);
    }
    if (std::any_of(value.begin(), value.end(), is_line_break)) {
        return std::nullopt;
    }
    return value;
}

bool reads_true(const std::string& text) {
    const std::string word = lower(text);
    return word == "1" || word == "t" || word == "true";
}

} // namespace

std::optional<FilterCondition> parse_filter(const std::string& text) {
    if (qel::text::trim_blanks(text).empty()) {
        return std::nullopt;
    }
    const auto invalid = [&text] {
        return UserInputError("Invalid filter definition: '" + qel::text::excerpt(text) + "'");
    };
    // The column path: a letter or "_", then letters, digits, "_" and ".".
    const auto is_path_start = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
    };
    const auto is_path_char = [&](char ch) {
        return is_path_start(ch) || (ch >= '0' && ch <= '9') || ch == '.';
    };
    if (!is_path_start(text.front())) {
        throw invalid();
    }
    size_t path_end = 1;
    while (path_end < text.size() && is_path_char(text[path_end])) {
        ++path_end;
    }
    const std::string_view rest = std::string_view(text).substr(path_end);
    // Longer operators first; when ">=" or "<=" leaves no value, the "=" is the value of ">" or
    // "<" (so "volume>=" compares with the text "=").
    static constexpr std::string_view OPERATORS[] = {"==", "!=", ">=", "<=", ":isnull:", ">", "<"};
    for (const std::string_view op : OPERATORS) {
        if (!rest.starts_with(op)) {
            continue;
        }
        if (auto value = filter_value(rest.substr(op.size()))) {
            FilterCondition condition;
            condition.op = std::string(op);
            condition.value = std::string(*value);
            const std::string_view path = std::string_view(text).substr(0, path_end);
            size_t start = 0;
            while (true) {
                const auto dot = path.find('.', start);
                condition.path.emplace_back(path.substr(start, dot - start));
                if (dot == std::string_view::npos) {
                    break;
                }
                start = dot + 1;
            }
            if (std::any_of(condition.path.begin(), condition.path.end(),
                            [](const std::string& step) { return step.empty(); })) {
                throw invalid();
            }
            return condition;
        }
    }
    throw invalid();
}

void apply_filter(model::Query& query, const FilterCondition& condition) {
    query.where_path(condition.path, condition.op, condition.value);
}

Value select_list(const Model& model, const QueryParameters& parameters,
                  const std::optional<RequestUser>& user) {
    const auto parameter = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : parameters) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    };

    // The ordering, the count and the page from one snapshot, so that they agree while other
    // threads write.
    const db::ReadTransaction snapshot = db::database().read_transaction();
    Value form = model.get_list_form(user);
    const std::string default_ordering = form.value("order_by_default", "");
    form["order_by"] = default_ordering;

    bool created = false;
    model::Record remembered = remembered_ordering(model.name(), user, default_ordering, created);
    if (!created) {
        form["order_by"] = remembered.get(preferred::order_by.name);
    }
    if (auto requested = parameter("order_by")) {
        form["order_by"] = *requested;
        if (remembered.get(preferred::order_by.name) != *requested) {
            remember_ordering(remembered, *requested, user);
        }
    }
    std::string ordering = form["order_by"].get<std::string>();
    if (ordering.empty()) {
        ordering = default_ordering;
    }
    model::Query query = model.select();
    try {
        query = model.select_ordered(ordering);
    } catch (const model::ValueError&) {
        // Not a column that can be ordered by: the database's own order.
    }

    for (const auto& [key, value] : parameters) {
        if (key == "filter_by") {
            if (auto condition = parse_filter(value)) {
                apply_filter(query, *condition);
            }
        }
    }
    if (!reads_true(parameter("show_hidden").value_or(""))) {
        query.visible_only();
    }
    if (auto text = parameter("query")) {
        query.search(*text);
    }

    Value pagination = nullptr;
    const auto page_text = parameter("page");
    const auto page = page_text ? qel::text::parse_integer(*page_text) : std::nullopt;
    if (page) {
        const auto size_text = parameter("page_size");
        const auto asked_size = size_text ? qel::text::parse_integer(*size_text) : std::nullopt;
        const long long size =
            std::clamp<long long>(asked_size.value_or(DEFAULT_PAGE_SIZE), 1, MAX_PAGE_SIZE);
        const long long total = query.count();
        const long long pages = std::max<long long>(1, (total + size - 1) / size);
        const long long used = std::clamp<long long>(*page, 1, pages);
        query.limit(size, (used - 1) * size);
        pagination = {{"page", used}, {"page_size", size}, {"total_count", total}};
    }

    Value data = Value::array();
    for (const auto& record : query.all()) {
        data.push_back(model.as_enhanced_dict(record));
    }
    return {{"data", std::move(data)}, {"form", std::move(form)}, {"pagination", pagination}};
}

} // namespace qeldispatch::web
