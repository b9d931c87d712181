#include "qeldispatch/model/pricelist.hpp"

namespace qeldispatch::model {

namespace {

TableDeclaration pricelist_declaration() {
    TableFacts facts{
        .position = 15,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lists_menu = {{"/material_pricelists", "{MaterialPricelists}", 12, Switch::MODULE_PRICES},
                       {"/recipe_pricelists", "{RecipePricelists}", 13, Switch::MODULE_PRICES}},
        .rest = {"pricelists", REST_ALL, {Switch::MODULE_PRICES}},
    };
    return {
        TableSpec("Pricelist", HIDEABLE | SEARCHABLE, {text_field(pricelist::name).set_required()}),
        std::move(facts),
        {form_row(pricelist::name)},
        {list_column(pricelist::name)},
    };
}

TableDeclaration transport_type_declaration() {
    TableFacts facts{
        .position = 4,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .lists_menu = {{"/transport_types", "{TransportTypes}", 6, Switch::MODULE_CARS, true}},
        .rest = {"transport-types", REST_ALL, {Switch::MODULE_CARS}},
    };
    return {
        TableSpec("TransportType", HIDEABLE | SEARCHABLE,
                  {text_field(transport_type::name).set_unique().set_required()}),
        std::move(facts),
        {form_row(transport_type::name)},
        {list_column(transport_type::name)},
    };
}

} // namespace

PricelistModel::PricelistModel() : Model(pricelist_declaration()) {}

TransportTypeModel::TransportTypeModel() : Model(transport_type_declaration()) {}

const PricelistModel& pricelist_model() {
    static const PricelistModel model;
    return model;
}

const TransportTypeModel& transport_type_model() {
    static const TransportTypeModel model;
    return model;
}

} // namespace qeldispatch::model
