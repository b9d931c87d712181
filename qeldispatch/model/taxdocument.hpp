// Tax documents (invoices, receipts): one document bills one customer for orders (and, as their
// tables come, pump orders and material sales). A document is issued complete in one exclusive
// transaction: checked, numbered from the State counter and linked to its items. From then on
// only its note changes; its items keep their customer and their link while it exists, and
// deleting it releases them. Its amounts are never stored: they are worked out from the items.
//
// Money: the net is rounded half up to hundredths in decimal, the VAT is computed from that
// rounded net and rounded the same way, and the grand total is their sum, so that a printed
// document always adds up. The amount to pay rounds the grand total up to a whole unit when the
// document's rounding policy says so; the rounding is an item outside the VAT base.
#pragma once

#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// ---- amounts (pure) ----

// Whether the amount to pay is rounded to a whole unit: always for ALWAYS, for CASH exactly when
// the payment is in cash, never for NEVER or no policy.
bool rounds_to_whole(std::optional<long long> rounding_policy,
                     std::optional<long long> payment_type);

struct TaxAmounts {
    double net = 0;         // the items' sum, rounded half up to hundredths
    double vat = 0;         // net × rate ÷ 100 rounded the same way; 0 without a rate
    double grand_total = 0; // net + VAT
    bool rounds_to_whole = false;
    double to_pay = 0;   // the grand total, or that rounded up to a whole unit
    double rounding = 0; // to pay − grand total, 0 ≤ rounding < 1
};

// The amounts of a document whose items add up to `items_net`.
TaxAmounts calc_tax_amounts(double items_net, std::optional<double> vat_rate,
                            std::optional<long long> payment_type,
                            std::optional<long long> rounding_policy);

// ---- issuing ----

struct TaxDocumentRequest {
    std::optional<long long> customer;
    PaymentType payment_type = PaymentType::CASH;
    std::vector<long long> order_ids;
    std::vector<long long> pump_order_ids;
    std::vector<long long> material_sale_ids;
    std::optional<long long> t_issue; // Unix seconds; now when absent
    std::optional<long long> t_tax;
    std::optional<double> vat_rate; // the Setup's when absent
    std::optional<std::string> currency;
    std::optional<long long> rounding_policy;
    std::string note;
};

// Where the tables of billable items plug in: an order's total comes from the price calculation,
// and the pump orders and material sales join with their own tables.
struct BillableKind {
    std::string table;           // "Order", "PumpOrder", "MaterialSale"
    std::string not_found;       // "{taxdocument_orders_not_found}"
    std::string already_linked;  // "{taxdocument_order_already_linked}"
    std::string pick_prefix;     // "_order_pick_"
    std::string line_prefix;     // "_order_line_"
    std::string pick_heading;    // "{taxdocument_pick_orders}"
    std::string list_heading;    // "{Orders}"
    std::string enhanced_prefix; // "_order" (_order_ids, _order_numbers_str, _order_count)
    std::string printout_key;    // "_orders"
    std::function<double(const Record&)> total;           // the amount the document bills
    std::function<std::string(const Record&)> line_label; // the item's one-line description
};

class TaxDocumentModel : public Model {
public:
    TaxDocumentModel();

    // The number prefix followed by the number.
    std::string full_number(const Record& record) const;

    // The items of the document, per kind, in the order of their ids.
    std::vector<Record> items(const Record& document, const BillableKind& kind) const;

    double calc_price_net(const Record& document) const;
    double calc_price_vat(const Record& document) const;
    double calc_price_grand_total(const Record& document) const;
    bool rounds_to_whole(const Record& document) const;
    double calc_price_to_pay(const Record& document) const;
    double calc_price_rounding(const Record& document) const;
    TaxAmounts amounts(const Record& document) const;

    // Issues one document for the items, in one exclusive transaction (or as part of the
    // caller's): every item found, of the document's customer and not yet billed; numbered from
    // the counter; linked. Fails with UserInputError and leaves nothing behind.
    Record create_with_orders(const TaxDocumentRequest& request) const;

    // On creation: the times default to now and the document is numbered when it has no number,
    // in the save's exclusive transaction.
    void save(Record& record, SaveMode mode = SaveMode::FULL) const override;
    // An issued document changes only its note: any other given field that differs from the
    // stored value fails with "{taxdocument_field_frozen}".
    void from_json_dict(Record& record, const Value& mapping) const override;
    void from_enhanced_dict(Record& record, Value data, bool create) const override;

    Value get_default_item() const override;
    Value as_enhanced_dict(const Record& record) const override;
    Value as_template_dict(const Record& record) const override;
    FormAndData get_form(Value data) const override;
};

const TaxDocumentModel& taxdocument_model();

// The kinds of items a document can bill, in the order they are checked and listed (orders; the
// pump orders and material sales join here with their tables).
const std::vector<BillableKind>& billable_kinds();

// The order's line on a tax document: "#" prefix+number · time · customer · site · recipe ·
// volume m³ · cars · comment, empty parts left out.
std::string order_line_label(const Record& order);

// The link freeze, run by the save of every billable item: a new item cannot carry a document;
// while the stored item is billed, its customer and its document cannot change.
void enforce_link_freeze(const Model& items, const Record& item);
// The same for a stored item whose stored row the caller has read (none: it is gone).
void enforce_link_freeze(const Record& item, const std::optional<Record>& stored);

// The body of `/add/TaxDocument` read into a request: the listed ids followed by the ticked
// picks, the customer, the payment type and the times. Fails with UserInputError for a missing
// item or payment type, an unknown customer, or a payment type that is no member.
TaxDocumentRequest taxdocument_request_from_body(const Value& body);

} // namespace qeldispatch::model
