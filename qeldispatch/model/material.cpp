#include "qeldispatch/model/material.hpp"

#include "common/text/normalize.hpp"

#include <algorithm>

namespace qeldispatch::model {

MaterialModel::MaterialModel()
    : Model(TableSpec(
          "Material", HIDEABLE | SEARCHABLE,
          {
              text_enum_field(material::type.name, {ALLOWED_TYPES.begin(), ALLOWED_TYPES.end()}),
              text_field(material::name.name).set_unique(),
              text_field(material::long_name.name).set_nullable(),
              text_field(material::name_for_print.name).set_nullable(),
              real_field(material::density.name).set_nullable(),
              real_field(material::internal_moisture.name).set_nullable(),
              text_field(material::comment.name).set_nullable(),
          })) {}

Value MaterialModel::get_by_types() const {
    Value by_types = Value::object();
    for (const char* type : ALLOWED_TYPES) {
        by_types[type] = Value::array();
    }
    for (const Record& record : select().visible_only().all()) {
        const std::string type = record.get(material::type).value_or("");
        if (by_types.contains(type)) {
            by_types[type].push_back(as_form_option(record));
        }
    }
    for (auto& [type, options] : by_types.items()) {
        std::stable_sort(options.begin(), options.end(), [](const Value& left, const Value& right) {
            const auto title = [](const Value& option) {
                return option["title"].is_string()
                           ? qel::text::normalize_text(option["title"].get<std::string>())
                           : std::string();
            };
            return title(left) < title(right);
        });
    }
    return by_types;
}

const MaterialModel& material_model() {
    static const MaterialModel model;
    return model;
}

} // namespace qeldispatch::model
