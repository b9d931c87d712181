// The INI dialect reader on any bytes, read as the plant's files are (Windows-1250), then every
// accessor on what it read, and the written form read back.
#include "common/ini/ini.hpp"
#include "common/text/encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    qel::ini::QelConfigParser ini;
    try {
        ini.read_string(qel::text::decode(bytes, qel::ini::DEFAULT_ENCODING));
    } catch (const std::exception&) {
        return 0; // refused: a text that is not of the dialect, or bytes that are not cp1250
    }
    for (const std::string& section : ini.sections()) {
        for (const auto& [key, value] : ini.items(section)) {
            (void)ini.get(section, key);
            (void)ini.getint(section, key, 0);
            (void)ini.getfloat(section, key, 0.0);
            (void)value;
        }
    }
    qel::ini::QelConfigParser again;
    again.read_string(ini.to_string());
    if (again.sections() != ini.sections()) {
        __builtin_trap();
    }
    return 0;
}
