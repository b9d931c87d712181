/*
 * Tests for parse_filter and select_list. The grammar tests check the one-pass scanner against a
 * regular expression, first on fixed cases and then on thousands of random texts. The ListQuery
 * fixture mounts a temporary SQLite database, creates the TSite and TOrder tables, registers the
 * two test models and inserts 20 orders. The remaining tests exercise operators, bad filters,
 * paging clamps, orderings remembered per user and per commit, a snapshot seam driven through the
 * query log, hidden rows and search.
 */
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/web/list_query.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <thread>

namespace qeldispatch::web {
namespace {

using namespace model;

// A searchable, hideable site and an order that refers to it.
class TestSite : public Model {
public:
    // Hideable and searchable, so the hidden and _search_string columns in SCHEMA back show_hidden
    // and the query parameter for this table.
    TestSite()
        : Model(TableSpec("TSite", HIDEABLE | SEARCHABLE,
                          {text_field("name"), real_field("distance").set_nullable()})) {}
    Value list_columns() const override { return {{{"k", "name"}}, {{"k", "distance"}}}; }
};

class TestOrder : public Model {
public:
    // The nullable foreign key lets filters such as construction_site.distance follow a path into
    // TSite.
    TestOrder()
        : Model(
              TableSpec("TOrder", SEARCHABLE,
                        {nullable_foreign_key("construction_site", "TSite", OnDelete::SET_NULL),
                         real_field("volume").set_nullable(), text_field("comment").set_nullable(),
                         timestamp_field("t").set_default(0)})) {}
    Value list_columns() const override { return {{{"k", "comment"}}, {{"k", "volume"}}}; }
    // The default ordering "!volume" sorts by volume descending, as the first page of 20, 19 in
    // OrderingIsRememberedPerUser shows.
    Value get_list_form(const std::optional<RequestUser>& user) const override {
        Value form = Model::get_list_form(user);
        form["order_by_default"] = "!volume";
        return form;
    }
    // A name that is no column, used to check that an ordering which cannot be applied is still
    // echoed and remembered.
    std::vector<std::string> properties() const override { return {"price_total"}; }
};

// A flat, comparable outcome for both parsers; the default value, with accepted false and empty
// strings, stands for a refused text.
struct ParsedFilter {
    bool accepted = false;
    std::string path; // the steps joined by "."
    std::string op;
    std::string value;
    bool operator==(const ParsedFilter&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ParsedFilter& parsed) {
    return out << (parsed.accepted ? "accepted " : "refused ") << parsed.path << " " << parsed.op
               << " [" << parsed.value << "]";
}

// Runs parse_filter and joins the path steps with "." so the result can be compared with the
// regular expression's first group.
ParsedFilter parsed(const std::string& text) {
    try {
        const auto condition = parse_filter(text);
        ParsedFilter result{true, "", condition->op, condition->value};
        for (const auto& step : condition->path) {
            result.path += (result.path.empty() ? "" : ".") + step;
        }
        return result;
    } catch (const UserInputError& error) {
        // The message must contain the whole text, which holds only for the short texts given
        // here; long ones are excerpted.
        EXPECT_EQ(error.message(), "Invalid filter definition: '" + text + "'");
        return {};
    }
}

// The grammar as a regular expression, the form the scanner replaced; it recurses per character
// of the value, so it serves only for short texts.
ParsedFilter parsed_by_expression(const std::string& text) {
    // The lazy (.+?) followed by \s*$ trims the value. Because "." matches no line break, a break
    // inside the value refuses the text. Alternation tries ">=" before ">", so backtracking gives
    // the scanner's "=" value for "volume>=".
    static const std::regex grammar(
        R"(^([A-Za-z_][A-Za-z0-9_.]*)(==|!=|>=|<=|:isnull:|>|<)\s*(.+?)\s*$)");
    std::smatch match;
    if (!std::regex_match(text, match, grammar)) {
        return {};
    }
    const std::string path = match.str(1);
    // The character class allows empty path steps; these checks refuse them the way parse_filter
    // does after splitting on ".". A leading "." cannot occur.
    if (path.ends_with('.') || path.find("..") != std::string::npos) {
        return {};
    }
    return {true, path, match.str(2), match.str(3)};
}

// In "name== \t" the trimmed value is empty, so the last blank that is no line break, "\t",
// becomes the value. In "name== \n" that blank is " ".
TEST(FilterGrammar, PathOperatorAndValue) {
    const std::pair<std::string, ParsedFilter> cases[] = {
        {"volume>=8", {true, "volume", ">=", "8"}},
        {"construction_site.distance<=10", {true, "construction_site.distance", "<=", "10"}},
        {"_a1!=x", {true, "_a1", "!=", "x"}},
        {"comment:isnull: TRUE \t", {true, "comment", ":isnull:", "TRUE"}},
        {"name==  two  words \r\n", {true, "name", "==", "two  words"}},
        {"name==x\n", {true, "name", "==", "x"}},
        {std::string("name==\0", 7), {true, "name", "==", std::string("\0", 1)}},
        // ">=" without a value leaves "=" as the value of ">".
        {"volume>=", {true, "volume", ">", "="}},
        {"volume<=\n", {true, "volume", "<", "="}},
        // Blanks alone: the last one that is no line break.
        {"name== \t", {true, "name", "==", "\t"}},
        {"name== \n", {true, "name", "==", " "}},
        {"volume<= \n", {true, "volume", "<=", " "}},
        {"name==\n", {}},
        {"name==", {}},
        {"name==x\ny", {}},
        {"name=x", {}},
        {"name =x", {}},
        {" name==x", {}},
        {"1name==x", {}},
        {"a..b==x", {}},
        {"a.==x", {}},
        {"a:isnull", {}},
        {"a:isnull:", {}},
    };
    // Every case must hold for both parsers, so the expression serves as the reference grammar.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parsed(text), expected) << text;
        EXPECT_EQ(parsed_by_expression(text), expected) << text;
    }
    // A blank text is no filter at all, giving nothing rather than an error; parsed() is not used
    // here.
    EXPECT_EQ(parse_filter(" \t\r\n"), std::nullopt);
}

// The pieces mix path characters, operator fragments, every blank, line breaks, NUL, a non-ASCII
// letter and ":isnull:". The fixed seed makes each run draw the same 5000 texts of one to eight
// pieces.
TEST(FilterGrammar, AgreesWithTheRegularExpressionOnRandomTexts) {
    const std::string pieces[] = {"a",   "Zb_1", "_",        "7",  ".",
                                  "==",  "!=",   ">=",       "<=", ">",
                                  "<",   "=",    "!",        ":",  " ",
                                  "\t",  "\n",   "\r",       "\v", "\f",
                                  "x y", "'",    "é",        "-",  std::string("\0", 1),
                                  ";",   "a",    ":isnull:", "t"};
    std::mt19937 random(16);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 8);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int count = length(random); count > 0; --count) {
            text += pieces[piece(random)];
        }
        // A blank text yields no condition, for which ParsedFilter has no form.
        if (qel::text::trim_blanks(text).empty()) {
            continue;
        }
        ASSERT_EQ(parsed(text), parsed_by_expression(text)) << '[' << text << ']';
    }
}

// Only parse_filter is used here, because the expression recurses per character. A
// 100,000-character value is accepted, with its trailing blank trimmed.
TEST(FilterGrammar, LongTextsAreScannedAndRefusedWithAShortMessage) {
    const std::string long_value(100'000, 'x');
    const auto condition = parse_filter("comment==" + long_value + " ");
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->value, long_value);

    // One text fails at the path start and the other at the line break in its value. In both, the
    // message quotes only an excerpt that ends with its size in bytes.
    for (const std::string& text : {long_value, "comment==" + long_value + "\ny"}) {
        try {
            parse_filter(text);
            ADD_FAILURE() << "accepted a malformed text";
        } catch (const UserInputError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_LT(error.message().size(), 300U);
            EXPECT_TRUE(error.message().starts_with("Invalid filter definition: 'comment==xxx") ||
                        error.message().starts_with("Invalid filter definition: 'xxx"));
            EXPECT_TRUE(error.message().ends_with(" bytes)'")) << error.message();
        }
    }
}

// The User rows 1 (anna) and 2 (ben) exist so PreferredOrdering rows can refer to those users.
const char* const SCHEMA = R"(
CREATE TABLE "TSite" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL, "distance" REAL,
    "hidden" INTEGER NOT NULL DEFAULT 0, "_search_string" TEXT) STRICT;
CREATE TABLE "TOrder" ("id" INTEGER PRIMARY KEY,
    "construction_site" INTEGER REFERENCES "TSite" ("id") ON DELETE SET NULL, "volume" REAL,
    "comment" TEXT, "t" INTEGER NOT NULL DEFAULT 0, "_search_string" TEXT) STRICT;
INSERT INTO "User" ("id", "username", "password_hash_sha256") VALUES (1, 'anna', 'x'), (2, 'ben', 'x');
)";

class ListQuery : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    TestSite sites;
    TestOrder orders;

    // Mounting and migrating come first, then the table script, registration and data. Order N
    // gets volume N, the near site (distance 5) when N is even and the far site (distance 20) when
    // odd, and no comment only when N is 3.
    void SetUp() override {
        db::mount_and_migrate_db(dir / "list.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction([] { db::database().connection().execute_script(SCHEMA); });
        register_test_model(sites);
        register_test_model(orders);
        const long long near = site("Road C25 near", 5);
        const long long far = site("Bridge far", 20);
        for (int index = 1; index <= 20; ++index) {
            Record record = orders.new_record();
            orders.from_json_dict(
                record, {{"construction_site", index % 2 == 0 ? near : far},
                         {"volume", index},
                         {"comment", index == 3 ? Value(nullptr)
                                                : Value("c25 road " + std::to_string(index))}});
        }
    }
    // Unbinding lets the next test mount its own fresh database file.
    void TearDown() override {
        unregister_test_models();
        db::unbind_database();
    }

    long long site(const std::string& name, double distance) {
        Record record = sites.new_record();
        sites.from_json_dict(record, {{"name", name}, {"distance", distance}});
        return *record.id();
    }

    // The volumes of the returned rows in answer order, which is how most assertions check both
    // filtering and ordering.
    std::vector<double> volumes(const Value& answer) {
        std::vector<double> found;
        for (const auto& row : answer["data"]) {
            found.push_back(row["volume"].get<double>());
        }
        return found;
    }
};

// volume>=8 and the far site, which holds the odd volumes, leave 9 to 19. The blank filter is
// skipped, and without a page parameter pagination is null.
TEST_F(ListQuery, FiltersDirectAndThroughForeignKeys) {
    const auto answer = select_list(orders,
                                    {{"filter_by", "volume>=8"},
                                     {"filter_by", "construction_site.distance>=10"},
                                     {"filter_by", "  "},
                                     {"order_by", "volume"}},
                                    std::nullopt);
    EXPECT_EQ(volumes(answer), (std::vector<double>{9, 11, 13, 15, 17, 19}));
    EXPECT_TRUE(answer["pagination"].is_null());
    EXPECT_EQ(answer["form"]["order_by"], "volume");

    const auto isnull = select_list(orders, {{"filter_by", "comment:isnull:TRUE"}}, std::nullopt);
    EXPECT_EQ(volumes(isnull), std::vector<double>{3});
    // Bridge far holds the odd volumes, and volume<3 leaves only 1.
    const auto named = select_list(
        orders, {{"filter_by", "construction_site.name==Bridge far"}, {"filter_by", "volume<3"}},
        std::nullopt);
    EXPECT_EQ(volumes(named), std::vector<double>{1});
}

// Each case is combined with volume<=5, so the expected lists stay short; distance<10 selects the
// near site's even volumes 2 and 4.
TEST_F(ListQuery, EveryOperator) {
    const std::pair<const char*, std::vector<double>> cases[] = {
        {"volume==4", {4}},
        {"volume!=4", {1, 2, 3, 5}},
        {"volume>=4", {4, 5}},
        {"volume<=2", {1, 2}},
        {"volume>4", {5}},
        {"volume<2", {1}},
        {"comment:isnull:false", {1, 2, 4, 5}},
        {"construction_site.distance<10", {2, 4}},
    };
    for (const auto& [filter, expected] : cases) {
        const auto answer = select_list(
            orders, {{"filter_by", "volume<=5"}, {"filter_by", filter}, {"order_by", "volume"}},
            std::nullopt);
        EXPECT_EQ(volumes(answer), expected) << filter;
    }
}

// The cases with a null message pass the grammar; their text becomes a bound value. The comment
// text matches no row, and the DROP text fails to convert to REAL and raises ValueError.
TEST_F(ListQuery, BadFiltersAreRefusedWithTheirMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"volume=8", "Invalid filter definition: 'volume=8'"},
        {"nosuch==1", "Column 'nosuch' not found in model TOrder"},
        {"nosuch.distance>1", "Column 'nosuch' not found in model TOrder"},
        {"construction_site.nosuch>1", "Column 'nosuch' not found in model TSite"},
        {"comment:isnull:maybe", "Invalid ':isnull:' value: 'maybe' (expected 'true' or 'false')"},
        {"volume==1; DROP TABLE \"TOrder\"", nullptr},
        {"comment=='x' OR 1=1 --", nullptr},
        {"1volume==2", "Invalid filter definition: '1volume==2'"},
        {"_search_string==x", "Column '_search_string' not found in model TOrder"},
        {"volume.x==1", "Column 'x' not found in model TOrder.volume"},
    };
    for (const auto& [filter, message] : cases) {
        try {
            const auto answer = select_list(orders, {{"filter_by", filter}}, std::nullopt);
            EXPECT_EQ(message, nullptr) << filter;
            EXPECT_TRUE(answer["data"].empty()) << filter; // values are bound, never SQL
        } catch (const UserInputError& error) {
            ASSERT_NE(message, nullptr) << filter << ": " << error.message();
            EXPECT_EQ(error.message(), message);
            EXPECT_EQ(error.status(), 400);
        } catch (const ValueError& error) {
            // A value that does not convert to the column's type.
            EXPECT_EQ(std::string(filter), "volume==1; DROP TABLE \"TOrder\"") << error.what();
        }
    }
    // All 20 orders still exist after every case.
    EXPECT_EQ(orders.select().count(), 20);
}

// Worked cases: page 7 with the default size 25 gives max(1, (20+24)/25) = 1 page, clamped to 1.
// Page 9 with size 5 gives (20+4)/5 = 4 pages, clamped to 4. A size of 500 clamps to 100, and
// "abc" falls back to 25.
TEST_F(ListQuery, PagingIsClampedAndBadNumbersCountAsAbsent) {
    struct Case {
        QueryParameters parameters;
        long long page;
        long long page_size;
        size_t rows;
    };
    const Case cases[] = {
        {{{"page", "7"}}, 1, 25, 20},
        {{{"page", "0"}, {"page_size", "5"}}, 1, 5, 5},
        {{{"page", "9"}, {"page_size", "5"}}, 4, 5, 5},
        {{{"page", "1"}, {"page_size", "500"}}, 1, 100, 20},
        {{{"page", "1"}, {"page_size", "abc"}}, 1, 25, 20},
    };
    for (const auto& c : cases) {
        const auto answer = select_list(orders, c.parameters, std::nullopt);
        EXPECT_EQ(answer["pagination"]["page"], c.page);
        EXPECT_EQ(answer["pagination"]["page_size"], c.page_size);
        EXPECT_EQ(answer["pagination"]["total_count"], 20);
        EXPECT_EQ(answer["data"].size(), c.rows);
    }
    // An unparsable page turns paging off. An empty result still has max(1, 0) = 1 page, so page 3
    // becomes 1.
    EXPECT_TRUE(select_list(orders, {{"page", "x"}}, std::nullopt)["pagination"].is_null());
    const auto empty = select_list(orders, {{"page", "3"}, {"filter_by", "volume>100"}}, {});
    EXPECT_EQ(empty["pagination"]["page"], 1);
}

// The first call creates anna's row with the default, giving 20, 19 first. Her later choice of
// volume does not reach ben or the anonymous user.
TEST_F(ListQuery, OrderingIsRememberedPerUser) {
    const RequestUser anna{1, "anna"};
    const RequestUser ben{2, "ben"};
    // The default applies first, and is remembered.
    EXPECT_EQ(volumes(select_list(orders, {{"page", "1"}, {"page_size", "2"}}, anna)),
              (std::vector<double>{20, 19}));
    EXPECT_EQ(select_list(orders, {{"order_by", "volume"}}, anna)["form"]["order_by"], "volume");
    EXPECT_EQ(volumes(select_list(orders, {{"page", "1"}, {"page_size", "2"}}, anna)),
              (std::vector<double>{1, 2}));
    EXPECT_EQ(select_list(orders, {}, ben)["form"]["order_by"], "!volume");
    EXPECT_EQ(select_list(orders, {}, std::nullopt)["form"]["order_by"], "!volume");

    // A computed property or unknown name: natural order, but remembered and echoed.
    const auto property = select_list(orders, {{"order_by", "price_total"}}, ben);
    EXPECT_EQ(property["form"]["order_by"], "price_total");
    EXPECT_EQ(volumes(property).front(), 1);
    EXPECT_EQ(select_list(orders, {}, ben)["form"]["order_by"], "price_total");

    // The choices are stored: they survive a restart.
    db::unbind_database();
    db::mount_and_migrate_db(dir / "list.sqlite3", QEL_SOURCE_DIR + "/migrations");
    EXPECT_EQ(select_list(orders, {}, anna)["form"]["order_by"], "volume");
    EXPECT_EQ(select_list(orders, {}, ben)["form"]["order_by"], "price_total");
}

TEST_F(ListQuery, ARememberedOrderingBelongsToItsUserAndToItsCommit) {
    const RequestUser anna{1, "anna"};
    const RequestUser ben{2, "ben"};
    auto& database = db::database();
    const auto stored = [&database](long long user) {
        return database.scalar(
            "SELECT order_by FROM \"PreferredOrdering\" WHERE table_name = 'TOrder' AND user = ?",
            {user});
    };
    // Deleting user 1 also removes that user's PreferredOrdering rows; re-inserting the id under
    // another name mimics id reuse.
    const auto replace_user = [&database](const std::string& name) {
        database.execute("DELETE FROM \"User\" WHERE id = 1");
        database.execute(
            "INSERT INTO \"User\" (id, username, password_hash_sha256) VALUES (1, ?, 'x')", {name});
    };
    EXPECT_EQ(select_list(orders, {{"order_by", "volume"}}, anna)["form"]["order_by"], "volume");

    // Anna is deleted with her choices; a new user who gets her id starts from the default.
    replace_user("cyril");
    // The key includes the username, so cyril misses anna's kept entry and gets a new row with the
    // default.
    EXPECT_EQ(select_list(orders, {}, RequestUser{1, "cyril"})["form"]["order_by"], "!volume");
    // A user of her name and id again: a new choice is stored, although her old row is gone.
    replace_user("anna");
    EXPECT_EQ(select_list(orders, {{"order_by", "comment"}}, anna)["form"]["order_by"], "comment");
    EXPECT_EQ(stored(1), "comment");
    EXPECT_EQ(select_list(orders, {}, anna)["form"]["order_by"], "comment");

    // A choice whose transaction is rolled back is not remembered, neither is the row made then.
    EXPECT_THROW(database.with_transaction([&] {
        EXPECT_EQ(select_list(orders, {{"order_by", "t"}}, ben)["form"]["order_by"], "t");
        throw std::runtime_error("rolled back");
    }),
                 std::runtime_error);
    EXPECT_TRUE(stored(2).is_null());
    EXPECT_EQ(select_list(orders, {}, ben)["form"]["order_by"], "!volume");
    EXPECT_EQ(select_list(orders, {{"order_by", "t"}}, ben)["form"]["order_by"], "t");
    // After "t" is committed, a rolled-back change to volume leaves both the kept entry and the
    // stored row at "t".
    EXPECT_THROW(database.with_transaction([&] {
        select_list(orders, {{"order_by", "volume"}}, ben);
        throw std::runtime_error("rolled back");
    }),
                 std::runtime_error);
    EXPECT_EQ(select_list(orders, {}, ben)["form"]["order_by"], "t");
    EXPECT_EQ(stored(2), "t");
}

// The long value passes through select_list and matches no comment; a long text without an
// operator is refused.
TEST_F(ListQuery, AFilterOfAHundredThousandCharacters) {
    const std::string long_value(100'000, 'r');
    EXPECT_TRUE(select_list(orders, {{"filter_by", "comment==" + long_value}}, {})["data"].empty());
    EXPECT_THROW(select_list(orders, {{"filter_by", long_value}}, {}), UserInputError);
}

// A seam in the query log: runs `action` once, on the thread about to run it, before the first
// statement whose SQL contains every one of `markers`.
class BeforeStatement : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    BeforeStatement(std::vector<std::string> markers, std::function<void()> action)
        : markers_(std::move(markers)), action_(std::move(action)) {}
    // The action is cleared when it fires, so true here means it ran.
    bool ran() const { return action_ == nullptr; }

protected:
    // With query logging on, each executed statement arrives here as a message whose payload is
    // its SQL.
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view sql(message.payload.data(), message.payload.size());
        if (action_ != nullptr &&
            std::all_of(markers_.begin(), markers_.end(), [&](const std::string& marker) {
                return sql.find(marker) != std::string_view::npos;
            })) {
            // The action is cleared before it is called, so statements it logs itself cannot
            // trigger it a second time.
            std::exchange(action_, nullptr)();
        }
    }
    void flush_() override {}

private:
    std::vector<std::string> markers_;
    std::function<void()> action_;
};

// The seam fires just before the LIMIT statement, after the count has run inside select_list's
// snapshot. The page therefore still shows 20 rows and a total of 20, while a later call sees 21.
TEST_F(ListQuery, CountAndPageAgreeWhenAnotherThreadCommitsBetweenThem) {
    // The page of orders is the statement with LIMIT; their count ran before it.
    const auto seam = std::make_shared<BeforeStatement>(
        std::vector<std::string>{"FROM \"TOrder\"", " LIMIT "}, [this] {
            // The insert runs on another thread so it commits outside select_list's read
            // transaction; join makes sure it is committed before the page statement runs.
            std::thread([this] {
                Record record = orders.new_record();
                orders.from_json_dict(record, {{"volume", 99}, {"comment", "late"}});
            }).join();
        });
    qel::log::setup_with_sink(seam);
    qel::log::set_query_logging(true);
    const auto answer = select_list(orders, {{"page", "1"}, {"page_size", "50"}}, std::nullopt);
    qel::log::set_query_logging(false);
    ASSERT_TRUE(seam->ran());
    EXPECT_EQ(orders.select().count(), 21);
    EXPECT_EQ(answer["pagination"]["total_count"], 20);
    EXPECT_EQ(answer["data"].size(), 20U);
    EXPECT_EQ(select_list(orders, {{"page", "1"}, {"page_size", "50"}}, {})["data"].size(), 21U);
}

// Two sites are visible. "1", "t" and "TRUE" show the hidden third site, because reads_true
// lowercases its text; "yes" does not.
TEST_F(ListQuery, HiddenRowsAndSearch) {
    Record hidden = sites.new_record();
    sites.from_json_dict(hidden, {{"name", "Old quarry"}, {"hidden", true}});
    EXPECT_EQ(select_list(sites, {}, std::nullopt)["data"].size(), 2U);
    for (const char* shown : {"1", "t", "TRUE"}) {
        EXPECT_EQ(select_list(sites, {{"show_hidden", shown}}, std::nullopt)["data"].size(), 3U);
    }
    EXPECT_EQ(select_list(sites, {{"show_hidden", "yes"}}, std::nullopt)["data"].size(), 2U);

    // The search ignores case, extra blanks and word order: the matches are the orders whose
    // comment contains road, c25 and 1, namely 1 and 10 to 19.
    const auto found =
        select_list(orders, {{"query", "ROAD   c25 1"}, {"order_by", "volume"}}, std::nullopt);
    EXPECT_EQ(volumes(found), (std::vector<double>{1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

} // namespace
} // namespace qeldispatch::web
