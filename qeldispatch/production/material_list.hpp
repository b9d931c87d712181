// The material list: the INI file from which the manager learns which materials exist. The main
// loop rewrites it whole when glo::export_material_ini was raised (a material changed through
// the GUI, or the GUI asked for it).
#pragma once

#include "qeldispatch/model/record/record.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace qeldispatch::production {

// A material whose type the list does not admit; nothing is written.
class MaterialTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Writes one section per material, in the order given: the section name is the material's type
// followed by the count of earlier materials of that type (Cement0, Aggregate0, Cement1, ...),
// the keys those of MaterialModel::as_ini_section. The file is Windows-1250, written under
// `file_name` + "_" and renamed into place, so the manager never reads half a list. A type
// outside `allowed_types` (MaterialTypeError) or a text that Windows-1250 cannot represent
// (qel::ini::EncodingError) fails the write before any file is touched; the old list stays.
void save_materials_to_ini(const std::vector<model::Record>& materials,
                           const std::vector<std::string>& allowed_types,
                           const std::string& file_name);

// The list of every material, hidden ones included, in ascending id, with the types of
// model::ALLOWED_TYPES.
void write_material_list(const std::string& file_name);

} // namespace qeldispatch::production
