#include "qeldispatch/model/pricelist.hpp"

namespace qeldispatch::model {

namespace {

FormAndData name_form(const Model& model, Value data) {
    FormAndData result = model.Model::get_form(std::move(data));
    result.form["fields"] =
        Value::array({{{"k", "name"}, {"title", "{name}"}, {"required", true}}});
    return result;
}

} // namespace

PricelistModel::PricelistModel()
    : Model(TableSpec("Pricelist", HIDEABLE | SEARCHABLE, {text_field(pricelist::name.name)})) {}

FormAndData PricelistModel::get_form(Value data) const {
    return name_form(*this, std::move(data));
}

Value PricelistModel::list_columns() const {
    return Value::array({{{"k", "name"}, {"title", "{name}"}, {"order_by", "name"}}});
}

TransportTypeModel::TransportTypeModel()
    : Model(TableSpec("TransportType", HIDEABLE | SEARCHABLE,
                      {text_field(transport_type::name.name).set_unique()})) {}

FormAndData TransportTypeModel::get_form(Value data) const {
    return name_form(*this, std::move(data));
}

Value TransportTypeModel::list_columns() const {
    return Value::array({{{"k", "name"}, {"title", "{name}"}, {"order_by", "name"}}});
}

const PricelistModel& pricelist_model() {
    static const PricelistModel model;
    return model;
}

const TransportTypeModel& transport_type_model() {
    static const TransportTypeModel model;
    return model;
}

} // namespace qeldispatch::model
