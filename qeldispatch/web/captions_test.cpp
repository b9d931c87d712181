// The shipped captions file (conf/captions.json) holds a Czech and an English text for every
// caption key that the server sends: the keys written in the sources and the keys that the
// code builds at run time from its own tables of names.
//
// The sources are scanned for caption keys with a deliberately small lexer:
// - comments, character literals and raw string literals are skipped (raw strings hold JSON,
//   HJSON and templates, never captions), and so are the *_test.cpp files (tests make up keys);
// - in every other string literal each run "{...}" without braces inside is a candidate, so a
//   message that embeds keys ("Material[1] {instance_used_no_delete}") counts too;
// - a candidate is not a key when it is a doubled brace ("{{" or "}}": fmt escapes, mustache
//   tags), when its content has no letter ("{}", "{0}", regex counts like "{4}", "{0, 1}") or
//   begins with a digit or ':' (fmt fields such as "{:.2f}" or "{0:>5}"), or when it holds a
//   quote or a backslash (JSON texts, value sets like "{'Aggregate', 'Cement'}").
// The sources pass fmt arguments by position only, so a named run such as "{name}" is a key.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/form_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The contents of every string literal of a C++ source, escapes left as written.
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> literals;
    const size_t size = source.size();
    const auto identifier_char = [&](size_t at) {
        return std::isalnum(static_cast<unsigned char>(source[at])) != 0 || source[at] == '_';
    };
    size_t at = 0;
    while (at < size) {
        if (source.compare(at, 2, "//") == 0) {
            at = source.find('\n', at);
        } else if (source.compare(at, 2, "/*") == 0) {
            at = source.find("*/", at + 2);
            at = at == std::string::npos ? at : at + 2;
        } else if (source.compare(at, 2, "R\"") == 0 && (at == 0 || !identifier_char(at - 1))) {
            const size_t open = source.find('(', at);
            const std::string close = ")" + source.substr(at + 2, open - at - 2) + "\"";
            at = source.find(close, open);
            at = at == std::string::npos ? at : at + close.size();
        } else if (source[at] == '"' ||
                   (source[at] == '\'' && (at == 0 || !identifier_char(at - 1)))) {
            // A string or character literal; a quote after a digit is a digit separator.
            const char quote = source[at];
            std::string text;
            ++at;
            while (at < size && source[at] != quote) {
                if (source[at] == '\\' && at + 1 < size) {
                    text += source[at++];
                }
                text += source[at++];
            }
            ++at;
            if (quote == '"') {
                literals.push_back(std::move(text));
            }
        } else {
            ++at;
        }
    }
    return literals;
}

// The caption keys (without their braces) within one string literal.
std::vector<std::string> caption_keys(const std::string& literal) {
    std::vector<std::string> keys;
    size_t open = 0;
    while ((open = literal.find('{', open)) != std::string::npos) {
        const size_t close = literal.find_first_of("{}", open + 1);
        if (close == std::string::npos) {
            break;
        }
        if (literal[close] == '{') {
            open = close;
            continue;
        }
        const std::string content = literal.substr(open + 1, close - open - 1);
        const bool doubled = (open > 0 && literal[open - 1] == '{') ||
                             (close + 1 < literal.size() && literal[close + 1] == '}');
        const bool has_letter = std::any_of(content.begin(), content.end(), [](char ch) {
            return std::isalpha(static_cast<unsigned char>(ch)) != 0 ||
                   static_cast<unsigned char>(ch) >= 0x80;
        });
        const bool format_field =
            !content.empty() &&
            (std::isdigit(static_cast<unsigned char>(content[0])) != 0 || content[0] == ':');
        const bool quoted = content.find_first_of("\"'\\") != std::string::npos;
        if (!doubled && has_letter && !format_field && !quoted) {
            keys.push_back(content);
        }
        open = close + 1;
    }
    return keys;
}

Json shipped_captions() {
    std::ifstream file(QEL_SOURCE_DIR + "/conf/captions.json");
    return Json::parse(file);
}

std::string missing_from(const Json& captions, const std::map<std::string, std::string>& keys) {
    std::string missing;
    for (const auto& [key, where] : keys) {
        if (!captions.contains(key)) {
            missing += "  \"" + key + "\" (" + where + ")\n";
        }
    }
    return missing;
}

TEST(CaptionScanner, FindsKeysAndSkipsFormatsCommentsAndJson) {
    const std::string source = R"source(
        // "{in a comment}"
        /* "{in a block comment}" */
        auto raw = R"json({"key": "{in a raw string}"})json";
        char quote = '"'; int big = 1'000;
        log("found file {} at {:.2f} of {0:>5} {:02x}");
        throw Error("Material[" + id + "] {instance_used_no_delete}");
        form("{Order} {number}=%s", "{ Spaced key }", "{Číslo}");
        other("{{#mustache}}", "{\"json\": 1}", "values {'A', 'B'} {0, 1}", "[0-9]{4}", "{}");
        regex("{   }");
    )source";
    std::vector<std::string> keys;
    for (const auto& literal : string_literals(source)) {
        for (auto& key : caption_keys(literal)) {
            keys.push_back(std::move(key));
        }
    }
    EXPECT_EQ(keys, std::vector<std::string>(
                        {"instance_used_no_delete", "Order", "number", " Spaced key ", "Číslo"}));
}

TEST(Captions, EveryCaptionKeyOfTheSourcesHasTexts) {
    std::map<std::string, std::string> keys; // key -> the first file that sends it
    for (const auto& entry : fs::recursive_directory_iterator(QEL_SOURCE_DIR + "/qeldispatch")) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp") ||
            name.ends_with("_test.cpp")) {
            continue;
        }
        std::ifstream file(entry.path());
        std::stringstream source;
        source << file.rdbuf();
        for (const auto& literal : string_literals(source.str())) {
            for (const auto& key : caption_keys(literal)) {
                keys.emplace(key, fs::relative(entry.path(), QEL_SOURCE_DIR).string());
            }
        }
    }
    ASSERT_GT(keys.size(), 50U) << "the scan found hardly any keys";
    const std::string missing = missing_from(shipped_captions(), keys);
    EXPECT_TRUE(missing.empty()) << "conf/captions.json lacks:\n" << missing;
}

TEST(Captions, KeysBuiltAtRunTimeHaveTexts) {
    std::map<std::string, std::string> keys;
    // Form headers and "{<Model>} {does not exist}" of the tables the routes show.
    for (const model::Model* table : model::TABLES()) {
        if (model::in_SD_TABLES(table->name())) {
            keys.emplace(table->name(), "table name");
        }
    }
    for (const char* type : model::ALLOWED_TYPES) {
        keys.emplace(type, "material type");
    }
    for (const auto& table : model::lockable_tables()) {
        keys.emplace(std::string(table) + "s", "locked table");
    }
    for (const char* era : {"this", "last"}) {
        const Json buttons = _datetime_range_buttons(era);
        for (const auto& button : buttons["group"]) {
            const std::string label = button["button_label"].get<std::string>();
            keys.emplace(label.substr(1, label.size() - 2), "period button");
        }
    }
    const std::string missing = missing_from(shipped_captions(), keys);
    EXPECT_TRUE(missing.empty()) << "conf/captions.json lacks:\n" << missing;
}

TEST(Captions, EveryEntryHasCzechAndEnglishText) {
    const Json captions = shipped_captions();
    for (const auto& [key, texts] : captions.items()) {
        for (const char* language : {"cs", "en"}) {
            EXPECT_TRUE(texts.contains(language) && texts[language].is_string() &&
                        !texts[language].get<std::string>().empty())
                << key << " has no " << language << " text";
        }
    }
}

} // namespace
} // namespace qeldispatch::web
