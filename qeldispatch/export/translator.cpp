/*
 * Replaces caption keys written as "{key}" in a text with the captions of one language.
 * invert_captions turns the key-to-language table into a language-to-key table. translate picks
 * one language from it, and translate_into scans the text, replacing each key with its caption
 * (translated again in turn) or with "!key!" when there is no caption. tran binds a language, "cs"
 * when none is given, to the table built once from glo::captions.
 */
#include "qeldispatch/export/translator.hpp"

#include "qeldispatch/base/glo.hpp"

#include <mutex>

namespace qeldispatch::exporting {

using Value = nlohmann::ordered_json;

namespace {

const Value& inverted_captions() {
    // Built once for the life of the process: the captions are fixed after start-up.
    static std::once_flag built;
    static Value table;
    // call_once makes concurrent first calls wait for a single build; later changes to
    // glo::captions are not seen.
    std::call_once(built, [] { table = invert_captions(glo::captions); });
    return table;
}

// The caption of `key`, or nothing when the language has none (or a null one).
const std::string* caption_of(const Value& captions, std::string_view key) {
    // A language missing from the table reaches here as translate's static null, so every key is
    // then marked missing.
    if (captions == nullptr) {
        return nullptr;
    }
    const auto found = captions.find(std::string(key));
    if (found == captions.end() || !found->is_string()) {
        return nullptr;
    }
    return found->get_ptr<const std::string*>();
}

// Appends to one shared output instead of returning strings, so the size check below sees the
// whole text grown so far across every level.
void translate_into(const Value& captions, std::string_view text, int depth, std::string& out) {
    // Depth counts nested captions: a caption that leads back to itself, directly or through
    // others, passes MAX_CAPTION_DEPTH and throws instead of recursing without end.
    if (depth > MAX_CAPTION_DEPTH) {
        throw CaptionCycleError("Captions nest deeper than " + std::to_string(MAX_CAPTION_DEPTH) +
                                " levels (a caption that leads back to itself?) at: " +
                                std::string(text.substr(0, 80)));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            break;
        }
        // A key runs from a brace to the first '}' or line end after it, so "{a {Cash}" takes "a
        // {Cash" as its key.
        const std::size_t close = text.find_first_of("}\n", open + 1);
        // With no closing brace or line end left, the rest of the text, brace included, is copied
        // unchanged after the loop.
        if (close == std::string_view::npos) {
            break;
        }
        if (text[close] == '\n') {
            // No key closes on this line: the brace is plain text.
            out.append(text.substr(at, close + 1 - at));
            at = close + 1;
            continue;
        }
        out.append(text.substr(at, open - at));
        const std::string_view key = text.substr(open + 1, close - open - 1);
        if (const std::string* caption = caption_of(captions, key)) {
            translate_into(captions, *caption, depth + 1, out);
            // Checked after each key: captions that repeat other keys, such as "{twice}{twice}",
            // can grow the text fast below the depth limit, and this bound stops them.
            if (out.size() > MAX_TRANSLATION_SIZE) {
                throw CaptionCycleError("A translated text grows beyond " +
                                        std::to_string(MAX_TRANSLATION_SIZE) +
                                        " bytes at the key {" + std::string(key) + "}");
            }
        } else {
            out += '!';
            out.append(key);
            out += '!';
        }
        at = close + 1;
    }
    out.append(text.substr(at));
}

} // namespace

Value invert_captions(const Value& captions) {
    Value inverted = Value::object();
    // A table that is not a mapping yields an empty table, so every key is then marked missing.
    if (!captions.is_object()) {
        return inverted;
    }
    for (const auto& [key, languages] : captions.items()) {
        if (!languages.is_object()) {
            continue;
        }
        for (const auto& [lang, caption] : languages.items()) {
            // Null captions are copied too; caption_of later treats them as missing.
            inverted[lang][key] = caption;
        }
    }
    return inverted;
}

std::string translate(const Value& inverted, const std::string& lang, std::string_view text) {
    const auto found = inverted.find(lang);
    // A static null stands for a language with no captions, so the reference bound to it stays
    // valid.
    static const Value none;
    const Value& captions = found == inverted.end() ? none : *found;
    std::string out;
    out.reserve(text.size());
    translate_into(captions, text, 0, out);
    return out;
}

Translator tran(const std::optional<std::string>& lang) {
    return [lang = lang.value_or("cs")](std::string_view text) {
        return translate(inverted_captions(), lang, text);
    };
}

} // namespace qeldispatch::exporting
