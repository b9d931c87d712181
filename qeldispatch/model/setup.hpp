// Setup and State: the two tables that hold one record each. Setup keeps the settings that the
// plant's staff edit in the GUI; State keeps the counters of the numbered documents and the
// values the dispatcher typed last. Both are read through a process-wide cached record that a
// committed save through these classes replaces.
//
// Also here: the price functions that read the Setup (VAT rate, currency symbol) and the
// one-time import of the legacy state file.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>

namespace qeldispatch::model {

namespace setup {
inline constexpr Field<std::string> company_name{"company_name"};
inline constexpr Field<std::string> company_phone{"company_phone"};
inline constexpr Field<std::string> company_email{"company_email"};
inline constexpr Field<std::string> company_address{"company_address"};
inline constexpr Field<std::string> company_zip{"company_zip"};
inline constexpr Field<std::string> company_city{"company_city"};
inline constexpr Field<std::string> company_idnum{"company_idnum"};
inline constexpr Field<std::string> company_vat_idnum{"company_vat_idnum"};
inline constexpr Field<std::string> company_legal{"company_legal"};
inline constexpr Field<std::string> customer_consent{"customer_consent"};
inline constexpr Field<std::string> customer_consent_pump{"customer_consent_pump"};
inline constexpr Field<std::string> facility_name{"facility_name"};
inline constexpr Field<std::string> facility_phone{"facility_phone"};
inline constexpr Field<std::string> facility_email{"facility_email"};
inline constexpr Field<std::string> facility_address{"facility_address"};
inline constexpr Field<std::string> facility_city{"facility_city"};
inline constexpr Field<std::string> facility_zip{"facility_zip"};
inline constexpr Field<std::string> facility_code{"facility_code"};
inline constexpr Field<std::string> certification_text{"certification_text"};
inline constexpr Field<std::string> currency_symbol{"currency_symbol"};
inline constexpr Field<long long> vat_rate{"vat_rate"};
inline constexpr Field<long long> taxdocument_rounding_policy{"taxdocument_rounding_policy"};
inline constexpr Field<std::string> datetime_format{"datetime_format"};
inline constexpr Field<bool> count_distance_doubled{"count_distance_doubled"};
inline constexpr Field<std::string> delivery_sheet_fn{"delivery_sheet_fn"};
inline constexpr Field<std::string> taxdocument_fn{"taxdocument_fn"};
inline constexpr Field<std::string> logo_fn{"logo_fn"};
inline constexpr Field<long long> repeated_print_count{"repeated_print_count"};
inline constexpr Field<long long> repeated_print_count_pump{"repeated_print_count_pump"};
inline constexpr Field<bool> decimal_comma{"decimal_comma"};
inline constexpr Field<std::string> delivery_sheet_number_prefix{"delivery_sheet_number_prefix"};
inline constexpr Field<std::string> taxdocument_number_prefix{"taxdocument_number_prefix"};
inline constexpr Field<bool> create_taxdocument{"create_taxdocument"};
inline constexpr Field<std::string> pumporder_number_prefix{"pumporder_number_prefix"};
inline constexpr Field<std::string> materialsale_number_prefix{"materialsale_number_prefix"};
inline constexpr Field<bool> enable_auto_print{"enable_auto_print"};
inline constexpr Field<long long> auto_print_to_printer_event{"auto_print_to_printer_event"};
inline constexpr Field<long long> auto_print_to_printer_event_continuous{
    "auto_print_to_printer_event_continuous"};
inline constexpr Field<bool> auto_print_to_pdf{"auto_print_to_pdf"};
} // namespace setup

namespace state {
inline constexpr Field<long long> order_num_counter{"order_num_counter"};
inline constexpr Field<long long> taxdocument_num_counter{"taxdocument_num_counter"};
inline constexpr Field<long long> pumporder_num_counter{"pumporder_num_counter"};
inline constexpr Field<long long> materialsale_num_counter{"materialsale_num_counter"};
inline constexpr Field<double> temperature_air_by_user{"temperature_air_by_user"};
inline constexpr Field<double> temperature_concrete_by_user{"temperature_concrete_by_user"};
inline constexpr Field<long long> weather_by_user{"weather_by_user"};
inline constexpr Field<bool> without_water_by_user{"without_water_by_user"};
} // namespace state

class SetupModel : public Model {
public:
    SetupModel();

    // The Setup record: the stored one, or a new unsaved one with the defaults when none is
    // stored. Read once per process, then from the cache.
    Record singleton() const;
    // One field of the Setup record, without a copy of the whole record.
    Value setting(std::string_view field) const;
    template <class T>
    std::optional<T> setting(Field<T> field) const {
        return Record::typed<T>(setting(std::string_view(field.name)));
    }
    // 2 when transport distances count there and back, else 1.
    int get_distance_factor() const;

    // Counter editing and the form data, in one exclusive transaction: a counter whose stored
    // value changed since the form was opened fails the whole save with UserInputError
    // "{numeric_series_changed_while_editing}". Whatever record it is called with, the one
    // Setup record is updated (created on the first save) and `record` becomes it.
    void from_enhanced_dict(Record& record, Value data, bool create) const override;
    // The cached record's form data with "_{counter}" and "_{counter}_orig" for each counter.
    Value get_default_item() const override;
    // The stored record's form data with the counters, as get_default_item.
    Value get_item_by_id(long long id) const override;
    // The declared rows, with the highest numbers used beside the counters.
    FormAndData get_form(Value data) const override;
    // The printout templates chosen (`delivery_sheet_fn`, `taxdocument_fn`) must be plain names
    // of the listed templates of "printouts/" (those the form offers); a changed name that is
    // not fails with UserInputError "{template_not_available} <name>". A name kept as it is
    // stored, or the default of a new record, is not checked again.
    void validate(Record& record) const override;
    void saved(const Record& record) const override;
};

class StateModel : public Model {
public:
    StateModel();

    // The State record: the stored one, or a new unsaved one with the defaults. Cached.
    Record singleton() const;
    // The stored State record read now, or a new one (counter changes start from it).
    Record stored_or_new() const;
    void saved(const Record& record) const override;
};

const SetupModel& setup_model();
const StateModel& state_model();

// Gives out the next number of a counter: inside the caller's exclusive transaction (throws
// std::logic_error outside one) it reads the stored State, raises the counter by one, saves
// and returns the new value. A rollback takes the number back.
long long raise_counter(Field<long long> counter);

// The VAT of a price at the Setup's rate (a whole percentage); nothing for no price or no rate.
std::optional<double> vat(std::optional<double> price);
// The price with its VAT (unchanged when no rate is set); nothing for no price.
std::optional<double> with_vat(std::optional<double> price);
// "<amount> <symbol>": the Setup's currency symbol or "¤"; a null amount shows as "?", a whole
// number without decimals (12.0 gives "12"), any other number in its shortest exact form, a
// text as it is.
std::string with_currency(const Value& amount);

// Imports the legacy state file once, if it exists: its counters and last-typed values go into
// State and the file is renamed to <path>.bak. An unreadable file stays and is logged; values
// that a field refuses are logged and skipped. Never throws for the file's content.
void import_legacy_state(const std::string& path);

// Makes the date-time helpers read the Setup's display pattern. Start-up calls it once the
// database is open.
void install_setup_rules();

} // namespace qeldispatch::model
