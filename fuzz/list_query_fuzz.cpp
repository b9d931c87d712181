// The list filter and ordering grammar of `/select/<model>` on any query: each line of the input
// is one query parameter "name=value" (filter_by, order_by, search, page, page_size ...) of a
// list of one of the real tables, run against a migrated in-memory database. A malformed
// query is refused with the user-input or value error that the GUI answers; anything else
// that escapes (an SQL error, a crash) is a finding, and so is a short filter that the scanner
// reads otherwise than the grammar's regular expression.
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/field.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/list_query.hpp"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

using namespace qeldispatch;

// Tables whose lists have foreign keys, enumerations, search and hidden rows between them.
const model::Model* const TABLES[] = {&model::material_model(), &model::recipe_model(),
                                      &model::sample_model(), &model::defaults_model(),
                                      &model::user_model()};

void open_database_once() {
    static const bool opened = [] {
        spdlog::set_level(spdlog::level::off);
        db::mount_and_migrate_db(":memory:", QEL_SOURCE_DIR "/migrations");
        db::database().execute("INSERT INTO Material (name, type) VALUES ('CEM I', 'Cement'), "
                               "('Sand 0/4', 'Aggregate')");
        return true;
    }();
    (void)opened;
}

// The filter grammar as a regular expression, which recurses per character of the value:
// compared with the scanner on short filters only.
void check_filter_against_expression(const std::string& text) {
    static const std::regex grammar(
        R"(^([A-Za-z_][A-Za-z0-9_.]*)(==|!=|>=|<=|:isnull:|>|<)\s*(.+?)\s*$)");
    std::optional<web::FilterCondition> condition;
    try {
        condition = web::parse_filter(text);
        if (!condition) {
            return;
        }
    } catch (const UserInputError&) {
    }
    std::smatch match;
    const bool matched = std::regex_match(text, match, grammar);
    const std::string path = matched ? match.str(1) : std::string();
    const bool accepted = matched && !path.ends_with('.') && path.find("..") == std::string::npos;
    if (accepted != condition.has_value()) {
        std::abort();
    }
    if (accepted) {
        std::string joined;
        for (const auto& step : condition->path) {
            joined += (joined.empty() ? "" : ".") + step;
        }
        if (joined != path || condition->op != match.str(2) || condition->value != match.str(3)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    open_database_once();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) {
        return 0;
    }
    const model::Model* model = TABLES[static_cast<unsigned char>(input[0]) % std::size(TABLES)];
    input.remove_prefix(1);
    web::QueryParameters parameters;
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        const std::size_t equals = line.find('=');
        parameters.emplace_back(std::string(line.substr(0, equals)),
                                equals == std::string_view::npos
                                    ? std::string()
                                    : std::string(line.substr(equals + 1)));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    // The HTTP layer refuses a query that is not valid UTF-8 before any route sees it.
    for (const auto& [name, value] : parameters) {
        try {
            (void)model::Value(name).dump();
            (void)model::Value(value).dump();
        } catch (const model::Value::type_error&) {
            return 0;
        }
    }
    for (const auto& [name, value] : parameters) {
        if (name == "filter_by" && value.size() <= 256) {
            check_filter_against_expression(value);
        }
    }
    try {
        // Written as the server writes every JSON answer.
        (void)web::select_list(*model, parameters, std::nullopt).dump(-1, ' ', true);
    } catch (const ApiException&) {
    } catch (const model::ValueError&) {
    }
    return 0;
}
