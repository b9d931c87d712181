// The translator of the printouts and exports: caption keys in braces replaced by their text in
// one language, recursively, from the captions file loaded at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qeldispatch::exporting {

// How deep captions may nest keys in their text; a caption that leads back to itself hits it.
inline constexpr int MAX_CAPTION_DEPTH = 32;
// How long one translated text may grow; captions that double at every level hit it long before
// the depth limit would.
inline constexpr std::size_t MAX_TRANSLATION_SIZE = 1 << 20;

// A caption chain too deep or too long (a cycle in the captions file).
class CaptionCycleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Translator = std::function<std::string(std::string_view text)>;

// The translating operation for `lang` ("cs" when null): every shortest run of characters on
// one line between an opening brace and the next closing one ("{Cash}") is replaced by that
// key's caption in the language, which is translated again the same way; a key without a
// caption (or with a null one) becomes the key between two exclamation marks ("{}" gives
// "!!"). Throws CaptionCycleError when captions nest deeper than MAX_CAPTION_DEPTH or the text
// grows beyond MAX_TRANSLATION_SIZE.
Translator tran(const std::optional<std::string>& lang);

// The language -> key -> caption table of `captions` (key -> language -> caption).
nlohmann::ordered_json invert_captions(const nlohmann::ordered_json& captions);

// The same operation over an explicit inverted table (tests).
std::string translate(const nlohmann::ordered_json& inverted, const std::string& lang,
                      std::string_view text);

} // namespace qeldispatch::exporting
