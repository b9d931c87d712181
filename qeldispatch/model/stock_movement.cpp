/*
 * Declares the stock movement table with its list columns and menu entry, and builds the mappings
 * the browser gets. Both as_enhanced_dict and search_dict pass through add_movement_texts, so the
 * detail view and the search list show the same material name and signed weight. The detail
 * mapping also says whether the movement has a batch. The model is one function-local static.
 */
#include "qeldispatch/model/stock_movement.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/model/material.hpp"

namespace qeldispatch::model {

namespace {

constexpr const char* MATERIAL_NAME = "_material_name";
constexpr const char* WEIGHT_STR = "_weight_str";
constexpr const char* IS_MANUAL = "_is_manual";

// Deleting a material or a batch deletes its movements (CASCADE), and the batch may be null. There
// is no add button and there are no row actions, so the list only shows movements.
TableDeclaration declaration() {
    TableFacts facts{
        .position = 29,
        .routes = SELECT_DETAIL,
        .order_by_default = std::string("!") + stock_movement::t.name,
        .add_button = false,
        .row_actions = NO_ACTIONS,
        .lists_menu = {{"/stock_movements", "{StockMovements}", 19, Switch::MODULE_STOCK}},
    };
    return {
        TableSpec("StockMovement", SEARCHABLE,
                  {
                      foreign_key(stock_movement::material, "Material", OnDelete::CASCADE),
                      nullable_foreign_key(stock_movement::batch, "Batch", OnDelete::CASCADE),
                      real_field(stock_movement::weight),
                      text_field(stock_movement::sheet_number).set_nullable(),
                      timestamp_field(stock_movement::t),
                      text_field(stock_movement::comment).set_nullable(),
                  }),
        std::move(facts),
        {},
        {
            list_column("_t_human").with_title("{t_human}").ordered_by(stock_movement::t),
            list_column(MATERIAL_NAME).with_title("{Material}").unordered(),
            list_column(WEIGHT_STR).with_title("{weight}").ordered_by(stock_movement::weight),
            list_column(stock_movement::sheet_number).with_title("{delivery_sheet_no}"),
            list_column(stock_movement::comment).with_title("{comment}"),
        },
    };
}

} // namespace

StockMovementModel::StockMovementModel() : Model(declaration()) {}

namespace {

// The texts that the list shows beside the movement's own values.
void add_movement_texts(const StockMovementModel& movements, Value& mapping, const Record& record) {
    // Without a related material, `_material_name` stays null.
    const auto material = movements.related(record, stock_movement::material.name);
    Value name = nullptr;
    if (material) {
        // An absent or empty long name falls back to the short name.
        const std::string long_name = material->get(material::long_name).value_or("");
        name = long_name.empty() ? material->get(material::name.name) : Value(long_name);
    }
    mapping[MATERIAL_NAME] = name;
    // Zero counts as non-negative and gets a "+". A negative weight keeps the minus sign that
    // real_text writes, so -50 gets no extra sign.
    const auto weight = record.get(stock_movement::weight);
    mapping[WEIGHT_STR] = weight
                              ? Value((*weight >= 0.0 ? "+" : "") + qel::text::real_text(*weight))
                              : Value(nullptr);
}

} // namespace

Value StockMovementModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    add_movement_texts(*this, mapping, record);
    // True exactly when the movement has no batch.
    mapping[IS_MANUAL] = !record.get(stock_movement::batch).has_value();
    return mapping;
}

Value StockMovementModel::search_dict(const Record& record) const {
    // Starts from the list columns' values only, not the full record mapping, then adds the same
    // texts as the detail view.
    Value mapping = list_values(record);
    add_movement_texts(*this, mapping, record);
    return mapping;
}

// Built on first use. Function-local static initialisation runs once, even with several threads.
const StockMovementModel& stock_movement_model() {
    static const StockMovementModel model;
    return model;
}

} // namespace qeldispatch::model
