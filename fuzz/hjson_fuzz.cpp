// The HJSON reader on any bytes: it either refuses them with a ParseError or returns a value
// that can be written as JSON again (no invalid UTF-8 stored).
#include "common/hjson/hjson.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::ordered_json value;
    try {
        value = qel::hjson::parse(text);
    } catch (const qel::hjson::ParseError&) {
        return 0;
    }
    // Throws (and so fails the run) when a text holds invalid UTF-8.
    const std::string written = value.dump(-1, ' ', true);
    // What was read reads back the same from its JSON form.
    if (nlohmann::ordered_json::parse(written) != value) {
        __builtin_trap();
    }
    return 0;
}
