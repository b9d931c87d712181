/*
 * Builds the plant's material list from material records and writes it in one step.
 * save_materials_to_ini gathers every section in memory and publishes only at the end.
 * write_material_list feeds it every stored material in id order.
 */
#include "qeldispatch/production/material_list.hpp"

#include "common/comm/records.hpp"
#include "common/ini/ini.hpp"
#include "qeldispatch/model/material.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

namespace qeldispatch::production {

void save_materials_to_ini(const std::vector<model::Record>& materials,
                           const std::vector<std::string>& allowed_types,
                           const std::string& file_name) {
    spdlog::debug("will save {} materials to {}", materials.size(), file_name);
    const model::MaterialModel& table = model::material_model();
    qel::ini::QelConfigParser document;
    std::map<std::string, int> count_of_type;
    for (const model::Record& material : materials) {
        const std::string type = material.get(model::material::type).value_or("");
        if (std::find(allowed_types.begin(), allowed_types.end(), type) == allowed_types.end()) {
            // A record without an id is reported as Material[0].
            throw MaterialTypeError("Material[" + std::to_string(material.id().value_or(0)) +
                                    "] has the type '" + type +
                                    "', which the material list does not admit");
        }
        // operator[] starts an unseen type at 0, and the post-increment hands out 0, 1, 2 per
        // type. For example, Cement, Water, Cement gives Cement0, Water0, Cement1.
        const std::string section = type + std::to_string(count_of_type[type]++);
        document.add_section(section);
        const model::Value keys = table.as_ini_section(material);
        for (const auto& [key, value] : keys.items()) {
            // Each value is turned into its written text here; a value Windows-1250 cannot carry
            // may throw before any file exists.
            document.set(section, key, qel::comm::written_text(value));
        }
    }
    // Reached only after every material passed its checks, so a throw in the loop leaves the old
    // file as it was.
    qel::comm::publish_ini_file(document, file_name);
}

void write_material_list(const std::string& file_name) {
    const auto materials = model::material_model().select().order_by(model::ID).all();
    // The allowed types are copied from model::ALLOWED_TYPES into the vector that the check
    // searches.
    save_materials_to_ini(materials, {model::ALLOWED_TYPES.begin(), model::ALLOWED_TYPES.end()},
                          file_name);
}

} // namespace qeldispatch::production
