// The JSON body of a GUI or REST request: read the way every route reads it. Either it is
// refused with an HttpError 400 or the value can be written again.
#include "common/http/message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const qel::http::Request request(qel::http::Method::POST, "/add/Material",
                                     {{"Content-Type", "application/json"}}, body);
    nlohmann::ordered_json value;
    try {
        value = request.json();
    } catch (const qel::http::HttpError& error) {
        if (error.status() != 400) {
            __builtin_trap();
        }
        return 0;
    }
    (void)value.dump(-1, ' ', true);
    return 0;
}
