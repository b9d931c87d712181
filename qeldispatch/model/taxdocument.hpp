// Tax documents, declared as far as the orders they bill refer to them: the columns, with the
// number that orders and their printouts show. Their numbering, amounts, frozen fields, forms
// and routes come with the tax-document rules.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>

namespace qeldispatch::model {

namespace taxdocument {
inline constexpr Field<long long> t{"t"};
inline constexpr Field<long long> number{"number"};
inline constexpr Field<std::string> number_prefix{"number_prefix"};
inline constexpr Field<long long> customer{"customer"};
inline constexpr Field<long long> t_issue{"t_issue"};
inline constexpr Field<long long> t_tax{"t_tax"};
inline constexpr Field<long long> payment_type{"payment_type"};
inline constexpr Field<double> vat_rate{"vat_rate"};
inline constexpr Field<std::string> currency{"currency"};
inline constexpr Field<long long> rounding_policy{"rounding_policy"};
inline constexpr Field<std::string> note{"note"};
} // namespace taxdocument

class TaxDocumentModel : public Model {
public:
    TaxDocumentModel();

    // The number prefix followed by the number.
    std::string full_number(const Record& record) const;
};

const TaxDocumentModel& taxdocument_model();

} // namespace qeldispatch::model
