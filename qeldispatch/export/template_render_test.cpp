// The translator of caption keys, the conversion of a data record for the templates and the
// rendering itself: values are escaped, captions pass, a caption cycle fails instead of hanging.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/export/template_render.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qeldispatch::exporting {
namespace {

const Value CAPTIONS = Value::parse(R"({
    "Cash": {"cs": "Hotově", "en": "Cash"},
    "minutes": {"cs": "min", "en": null},
    "payment": {"en": "Payment: {Cash}"},
    "loop": {"en": "again {loop}"},
    "ping": {"en": "{pong}"},
    "pong": {"en": "{ping}"},
    "double": {"en": "{twice}{twice}"},
    "twice": {"en": "{double}{double}"},
    "braces": {"en": "{not closed"}
})");

TEST(Translator, ReplacesEveryKeyRecursivelyAndMarksMissingOnes) {
    const Value inverted = invert_captions(CAPTIONS);
    struct Case {
        const char* lang;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"cs", "{Cash}", "Hotově"},
        {"en", "{payment}!", "Payment: Cash!"},
        {"en", "12 {minutes}", "12 !minutes!"}, // a null caption counts as none
        {"cs", "{unknown key}", "!unknown key!"},
        {"cs", "{}", "!!"},
        {"de", "{Cash}", "!Cash!"}, // a language without captions
        {"en", "{braces}", "{not closed"},
        {"en", "a {b\n{Cash}", "a {b\nCash"}, // a key ends on its own line
        {"en", "{a {Cash}", "!a {Cash!"},     // the shortest run from the first brace
        {"en", "no keys at all", "no keys at all"},
    };
    for (const Case& test_case : cases) {
        EXPECT_EQ(translate(inverted, test_case.lang, test_case.text), test_case.expected)
            << test_case.lang << " " << test_case.text;
    }
}

TEST(Translator, ACaptionCycleFailsInsteadOfHanging) {
    const Value inverted = invert_captions(CAPTIONS);
    for (const char* text : {"{loop}", "{ping}", "{double}"}) {
        EXPECT_THROW(translate(inverted, "en", text), CaptionCycleError) << text;
    }
}

TEST(Translator, TranReadsTheProcessCaptionsWithCsAsTheDefaultLanguage) {
    // The inverted table is built once per process from glo::captions; start-up loads the
    // captions file, here the shipped one is loaded by hand before the first use.
    if (glo::captions.empty()) {
        std::ifstream captions(QEL_SOURCE_DIR + "/conf/captions.json");
        glo::captions = Value::parse(captions);
    }
    EXPECT_EQ(tran(std::nullopt)("{Cash}"), "Hotově");
    EXPECT_EQ(tran("en")("{Cash} {no such key}"), "Cash !no such key!");
}

TEST(SerializeForTemplate, RoundsRealsToTheCurrencyPrecisionAndEmptiesNulls) {
    const Value record = {{"weight", 1234.5678},
                          {"count", 3},
                          {"missing", nullptr},
                          {"flag", true},
                          {"rows", {{{"price", 2.675}, {"note", nullptr}}}},
                          {"text", "1.23456"}};
    const Value converted = serialize_for_template(record);
    EXPECT_EQ(converted["weight"], 1234.57);
    EXPECT_EQ(converted["count"], 3);
    EXPECT_EQ(converted["missing"], "");
    EXPECT_EQ(converted["flag"], true);
    EXPECT_EQ(converted["rows"][0]["price"], 2.67); // the exact binary value lies below 2.675
    EXPECT_EQ(converted["rows"][0]["note"], "");
    EXPECT_EQ(converted["text"], "1.23456");
}

class RenderTemplate : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    Translator translator = [](std::string_view text) {
        return translate(invert_captions(CAPTIONS), "en", text);
    };

    std::string render(const std::string& body, const Value& record) {
        qel::testing::write_file(dir.path() / "page.html", body);
        return render_template(dir.path(), "page.html", record, translator);
    }
};

TEST_F(RenderTemplate, EscapesEveryValueAndLetsCaptionsPass) {
    const Value record = {{"customer", {{"name", "<script>alert('x')</script> & Co"}}},
                          {"weight", 1234.5678},
                          {"none", nullptr},
                          {"rows", {{{"k", "a"}}, {{"k", "b"}}}}};
    EXPECT_EQ(render("{{customer.name}}|{{weight}}|[{{none}}]|{{#rows}}{{k}};{{/rows}}", record),
              "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; Co|1234.57|[]|a;b;");
    EXPECT_EQ(render("{{#tran}}{payment} {{customer.name}}{{/tran}}", record),
              "Payment: Cash &lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; Co");
}

TEST_F(RenderTemplate, BreaksMultiLineValuesIntoLinesAfterEscaping) {
    const Value record = {{"legal", "Beton <s.r.o.>\r\nIČO 123\nBrno"}};
    EXPECT_EQ(render("{{#lines}}{{legal}}{{/lines}}", record),
              "Beton &lt;s.r.o.&gt;<br>\nIČO 123<br>\nBrno");
}

TEST_F(RenderTemplate, FindsEveryValueThatThePageOrAPartialNames) {
    // The page receives only the keys that it or its partials name; whatever the tag's form, a
    // named value must still print, and a section over a mapping opens even when none of the
    // mapping's keys is named.
    qel::testing::write_file(dir.path() / "_part.html", "{{#rows}}{{ row_note }};{{/rows}}");
    const Value record = {
        {"order", {{"customer", {{"name", "A&B"}}}, {"volume", 12.5}, {"unused", {1, 2}}}},
        {"rows", {{{"row_note", "x"}, {"other", "y"}}, {{"row_note", nullptr}}}},
        {"meta", {{"never_named", true}}},
        {"caption_key", "Cash"},
        {"only_inverted", false},
    };
    EXPECT_EQ(
        render(
            "{{order.customer.name}}|{{#order}}{{volume}}{{/order}}|{{> _part}}|"
            "{{#meta}}open{{/meta}}{{^meta}}closed{{/meta}}|"
            "{{#tran}}{{ caption_key }}={Cash}{{/tran}}|{{#tran_key}}{{caption_key}}{{/tran_key}}|"
            "{{^only_inverted}}none{{/only_inverted}}|{{! a comment naming other }}"
            "{{#rows}}{{other}}{{/rows}}",
            record),
        "A&amp;B|12.5|x;;|open|Cash=Cash|Cash|none|y");
}

TEST_F(RenderTemplate, RefusesUnescapedOutputBrokenTemplatesAndCaptionCycles) {
    const Value record = {{"name", "<b>"}};
    for (const char* body : {"{{{name}}}", "{{&name}}", "{{=<% %>=}}<%&name%>", "{{#open}}"}) {
        EXPECT_THROW(render(body, record), std::runtime_error) << body;
    }
    EXPECT_THROW(render("{{#tran}}{loop}{{/tran}}", record), CaptionCycleError);
    EXPECT_THROW(render_template(dir.path(), "absent.html", record, translator),
                 std::runtime_error);
}

TEST(ListedTemplateName, AcceptsOnlyPlainNamesOfTheList) {
    const std::vector<std::string> listed = {"delivery_sheet.html", "delivery_sheet_a5.html"};
    EXPECT_EQ(listed_template_name("delivery_sheet_a5.html", listed), "delivery_sheet_a5.html");
    for (const char* name : {"../../conf/dispatch.hjson", "delivery_sheet_x.html", "",
                             "printouts/delivery_sheet.html", "..", "a\\delivery_sheet.html"}) {
        EXPECT_FALSE(listed_template_name(name, listed)) << name;
    }
}

} // namespace
} // namespace qeldispatch::exporting
