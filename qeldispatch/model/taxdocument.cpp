#include "qeldispatch/model/taxdocument.hpp"

#include "qeldispatch/model/record/enumeration.hpp"

namespace qeldispatch::model {

namespace {

TableDeclaration taxdocument_declaration() {
    TableFacts facts{
        .position = 19,
        .lists_menu = {{"/taxdocuments", "{TaxDocuments}", 11, Switch::MODULE_PRICES, true}},
    };
    return {
        TableSpec(
            "TaxDocument", AUDITED,
            {
                timestamp_field(taxdocument::t),
                integer_field(taxdocument::number).set_unique(),
                text_field(taxdocument::number_prefix).set_default(""),
                nullable_foreign_key(taxdocument::customer, "Customer", OnDelete::RESTRICT),
                timestamp_field(taxdocument::t_issue),
                timestamp_field(taxdocument::t_tax),
                int_enum_field(taxdocument::payment_type, payment_type_enumeration()),
                real_field(taxdocument::vat_rate).set_nullable(),
                text_field(taxdocument::currency).set_nullable(),
                int_enum_field(taxdocument::rounding_policy, tax_rounding_policy_enumeration())
                    .set_nullable(),
                text_field(taxdocument::note).set_nullable().set_default(""),
            }),
        std::move(facts),
    };
}

} // namespace

TaxDocumentModel::TaxDocumentModel() : Model(taxdocument_declaration()) {}

std::string TaxDocumentModel::full_number(const Record& record) const {
    return record.get(taxdocument::number_prefix).value_or("") +
           std::to_string(record.get(taxdocument::number).value_or(0));
}

const TaxDocumentModel& taxdocument_model() {
    static const TaxDocumentModel model;
    return model;
}

} // namespace qeldispatch::model
