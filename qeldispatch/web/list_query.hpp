// The list query behind `/select/<model>`: the table's list form, the ordering remembered per
// table and user, filters (also through foreign keys), hidden rows, search and paging.
#pragma once

#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qeldispatch::web {

using model::Value;

// Query parameters in the order of the request; a name may repeat (`filter_by`).
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

inline constexpr int MAX_PAGE_SIZE = 100;

// {"data": enhanced records, "form": the list form with `order_by`, "pagination": ... or null}.
// Bad filters fail with UserInputError ("Invalid filter definition: '...'", "Column '...' not
// found in model ...", "Invalid ':isnull:' value: '...' (expected 'true' or 'false')"); a value
// that does not convert to its column's type fails with ValueError. The ordering, the count and
// the page come from one snapshot of the database, so they agree while other threads write.
Value select_list(const model::Model& model, const QueryParameters& parameters,
                  const std::optional<RequestUser>& user);

// One parsed `filter_by` condition.
struct FilterCondition {
    std::vector<std::string> path; // column names, foreign keys first
    std::string op;                // == != >= <= > < :isnull:
    std::string value;
};

// Parses a condition "<path><op><value>": the path a letter or "_" followed by letters, digits,
// "_" and "." (foreign keys first, "." between steps); the value without the blanks around it,
// at least one character, no line break. Nothing for a blank text; throws UserInputError for a
// malformed one. Scans in one pass, so any length of text is safe.
std::optional<FilterCondition> parse_filter(const std::string& text);

// Adds the condition to the query, checking every step of the path against the declarations.
void apply_filter(model::Query& query, const FilterCondition& condition);

} // namespace qeldispatch::web
