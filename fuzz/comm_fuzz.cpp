// The readers of the plant's communication records on any document: each either returns the
// record, nothing (no such section) or refuses a value with an exception of the library.
#include "common/comm/records.hpp"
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
        return 0;
    }
    using Reader =
        std::optional<qel::comm::Record> (*)(const qel::ini::QelConfigParser&, const std::string&);
    const std::pair<Reader, const char*> readers[] = {
        {qel::comm::order_from_ini, "Order"},
        {qel::comm::recipe_from_ini, "Recipe"},
        {qel::comm::batch_request_from_ini, "Batch_Request"},
        {qel::comm::batch_evidence1_from_ini, "Batch_Evidence1"},
        {qel::comm::batch_evidence2_from_ini, "Batch_Evidence2"},
        {qel::comm::continuous_evidence_from_ini, "Continuous_Evidence"},
        {qel::comm::interruption_from_ini, "Interruption"},
        {qel::comm::production_start_from_ini, "Production_Start"},
    };
    for (const auto& [reader, section] : readers) {
        try {
            if (const auto record = reader(ini, section)) {
                // A read record is written out again, as the server does when it archives it.
                (void)record->dump();
                qel::ini::QelConfigParser written;
                qel::comm::generic_to_ini(*record, written, section);
                (void)written.to_string();
            }
        } catch (const qel::comm::ConversionError&) {
            // a value the record cannot hold: the expected refusal
        } catch (const qel::ini::IniError&) {
        }
    }
    return 0;
}
