// Records exchanged with the plant's batching controller: typed readers of every section of its
// files, the writers, the file names and the layouts of the order and cancel files.
//
// A read record is an ordered JSON object from field name to typed value (integer, real, text or
// null). Sections with material lines ("Aggregate1_Weight", "Cement2_Name" ...) get the entry
// "materials": one object per line in prefix order, with "_k_orig" (the prefix) and "_type" (the
// material class). Keys that a section's prototype does not name stay text.
#pragma once

#include "common/ini/ini.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::comm {

using Record = nlohmann::ordered_json;

// A value of a controller file that does not convert to its field's type, or a Date/Time pair
// that fits no pattern. Names the section, the key and the value.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FieldType { INTEGER, REAL, TEXT };
using Prototype = std::vector<std::pair<std::string_view, FieldType>>;

extern const Prototype order_prototype;
extern const Prototype recipe_prototype;
extern const Prototype recipe_prototype_mat;
extern const Prototype batch_request_prototype;
extern const Prototype batch_request_prototype_mat;
extern const Prototype batch_evidence1_prototype;
extern const Prototype batch_evidence1_prototype_mat;
extern const Prototype batch_evidence2_prototype;
extern const Prototype continuous_evidence_prototype;
extern const Prototype continuous_evidence_prototype_mat;
extern const Prototype interruption_prototype;
extern const Prototype production_start_prototype;

// The material classes in the order of their lines.
inline constexpr std::array<std::string_view, 5> MATERIAL_CLASSES = {
    "Aggregate", "Addition", "Admixture", "Cement", "Water"};
inline constexpr int MATERIAL_INDEX_LIMIT = 100; // indices 0..99

// The 500 material-line prefixes in their order: Aggregate0 ... Aggregate99, Addition0 ... Water99.
const std::vector<std::string>& material_prefixes();

// When `key` begins with a material-line prefix followed by "_": (rank of the prefix in
// material_prefixes(), length of the prefix). The first prefix that matches wins, so
// "Aggregate10_Name" is Aggregate10's and "Aggregate01_Name" nobody's.
std::optional<std::pair<int, size_t>> match_material_prefix(std::string_view key);

// Readers: the record of `section`, or nothing when the document has no such section.

std::optional<Record> order_from_ini(const ini::QelConfigParser& ini,
                                     const std::string& section = "Order");
std::optional<Record> recipe_from_ini(const ini::QelConfigParser& ini,
                                      const std::string& section = "Recipe");
std::optional<Record> batch_request_from_ini(const ini::QelConfigParser& ini,
                                             const std::string& section = "Batch_Request");
std::optional<Record> batch_evidence1_from_ini(const ini::QelConfigParser& ini,
                                               const std::string& section = "Batch_Evidence1");
std::optional<Record> batch_evidence2_from_ini(const ini::QelConfigParser& ini,
                                               const std::string& section = "Batch_Evidence2");
std::optional<Record>
continuous_evidence_from_ini(const ini::QelConfigParser& ini,
                             const std::string& section = "Continuous_Evidence");
std::optional<Record> interruption_from_ini(const ini::QelConfigParser& ini,
                                            const std::string& section = "Interruption");
std::optional<Record> production_start_from_ini(const ini::QelConfigParser& ini,
                                                const std::string& section = "Production_Start");

// The same from a file, read in Windows-1250; a missing file is an empty document.
std::optional<Record> order_from_ini_f(const std::string& file_name,
                                       const std::string& section = "Order");
std::optional<Record> recipe_from_ini_f(const std::string& file_name,
                                        const std::string& section = "Recipe");
std::optional<Record> batch_request_from_ini_f(const std::string& file_name,
                                               const std::string& section = "Batch_Request");
std::optional<Record> batch_evidence1_from_ini_f(const std::string& file_name,
                                                 const std::string& section = "Batch_Evidence1");
std::optional<Record> batch_evidence2_from_ini_f(const std::string& file_name,
                                                 const std::string& section = "Batch_Evidence2");
std::optional<Record>
continuous_evidence_from_ini_f(const std::string& file_name,
                               const std::string& section = "Continuous_Evidence");
std::optional<Record> interruption_from_ini_f(const std::string& file_name,
                                              const std::string& section = "Interruption");
std::optional<Record> production_start_from_ini_f(const std::string& file_name,
                                                  const std::string& section = "Production_Start");

// The written text of a value: null "", booleans "True"/"False", numbers as in the INI dialect.
std::string written_text(const Record& value);

// Writes `record` into `section` (added when missing). A list is a list of material lines, each
// written as "{_k_orig}_{field}" for its fields that do not begin with "_".
void generic_to_ini(const Record& record, ini::QelConfigParser& ini, const std::string& section);
// Reads the file when it exists, writes the record into it and writes the file back in place.
void generic_to_ini_f(const Record& record, const std::string& file_name,
                      const std::string& section);
void order_to_ini(const Record& record, ini::QelConfigParser& ini);
void order_to_ini_f(const Record& record, const std::string& file_name);
void recipe_to_ini(const Record& record, ini::QelConfigParser& ini);
void recipe_to_ini_f(const Record& record, const std::string& file_name);
// The writers of the sections that the controller writes (the plant simulator, tests).
void batch_request_to_ini(const Record& record, ini::QelConfigParser& ini);
void batch_evidence1_to_ini(const Record& record, ini::QelConfigParser& ini);
void batch_evidence2_to_ini(const Record& record, ini::QelConfigParser& ini);
void continuous_evidence_to_ini(const Record& record, ini::QelConfigParser& ini);
void interruption_to_ini(const Record& record, ini::QelConfigParser& ini);
void production_start_to_ini(const Record& record, ini::QelConfigParser& ini);

// "{YYYYMMDDHHmmss}_{number}.{suffix}" with the local time of `now` in the plant's time zone.
std::string comm_filename(std::time_t now, long long number, std::string_view suffix);

// Writes the document under `file_name` + "_", flushes it to disk and renames it to `file_name`,
// so that the controller never sees a half-written file.
void publish_ini_file(const ini::QelConfigParser& document, const std::string& file_name);

// The two halves of publish_ini_file, for a file that must reach the controller only once the
// transaction that decided it has committed. The first writes the document under `file_name` +
// "_" (a name every scan skips) and flushes it to disk; text that Windows-1250 cannot represent
// fails before any file is touched, and a file that could not be written whole is removed. The
// second renames that file to `file_name` and flushes the folder, so that the rename survives a
// power cut.
void write_temporary_ini_file(const ini::QelConfigParser& document, const std::string& file_name);
void move_into_place(const std::string& file_name);
// The rename of move_into_place alone; flush_folder then makes the renames in `folder` durable
// (a caller may rename under a lock and flush after releasing it).
void rename_into_place(const std::string& file_name);
void flush_folder(const std::string& folder);

// A plant file created before its name and text are known, so that the costly creation of a
// new file (the file system's search for a free inode) happens before the caller takes a lock,
// and only writing, renaming and flushing happen under it. It is created empty in `folder`
// under a scratch name that begins with "_" and ends in `suffix` + "_" (a temporary name that
// every scan skips, and that the start-up recovery of temporary plant files removes after a
// crash). write() leaves it exactly as write_temporary_ini_file would: the whole document under
// `file_name` + "_", flushed to disk. Until written it is removed by the destructor; a failed
// write removes it too.
class PreparedPlantFile {
public:
    // Throws std::runtime_error when the file cannot be created (a missing or read-only folder).
    PreparedPlantFile(const std::string& folder, std::string_view suffix);
    ~PreparedPlantFile();
    PreparedPlantFile(const PreparedPlantFile&) = delete;
    PreparedPlantFile& operator=(const PreparedPlantFile&) = delete;

    // Writes the document, renames the file to `file_name` + "_" (which must lie in the folder
    // given at creation) and flushes it; the rename comes before the flush, so that the flush
    // makes the name durable with the text where the file system journals its metadata. Text
    // that Windows-1250 cannot represent fails before the file is touched. Once only.
    void write(const ini::QelConfigParser& document, const std::string& file_name);
    // The scratch name while unwritten.
    const std::string& path() const { return path_; }

private:
    void discard() noexcept;

    std::string path_;
    int descriptor_ = -1;
};

// What an order file carries. Order creation fills it from the order and its recipe snapshot.
struct OrderFileMaterial {
    std::string type; // material class: Aggregate, Addition, Admixture, Cement, Water
    std::optional<std::string> name;
    std::optional<std::string> long_name;
    std::optional<double> weight; // kg per cubic metre
    std::optional<double> delay;
    long long id = 0;                        // the snapshot's id
    std::optional<double> k_value;           // Addition lines only
    std::optional<double> k_ratio;           // Addition lines only
    std::optional<double> internal_humidity; // Aggregate lines only
};

struct OrderFileRecipe {
    std::optional<std::string> number;
    long long id = 0;
    std::optional<std::string> name;
    std::optional<std::string> recipe_class;
    std::optional<std::string> consistency_class;
    std::optional<std::string> comment;
    std::optional<double> k_ratio;
    std::optional<double> k_value;
    std::optional<double> batch_volume_limit;
    std::optional<double> mixing_duration;
    std::optional<double> mixer_opening_duration;
    std::optional<double> mixer_semi_opening_duration;
    std::optional<double> mixer_semi_opening2_duration;
    std::optional<double> lift_semi_pour_duration;
    std::optional<double> lift_pour_duration;
    std::vector<OrderFileMaterial> materials; // in ascending snapshot id
};

struct OrderFile {
    long long t = 0; // the order's time, Unix seconds
    std::optional<std::string> customer_name;
    std::optional<double> volume;
    std::optional<double> volume_returned;
    long long id = 0;
    long long number = 0;
    std::optional<std::string> comment;
    bool without_water = false;
    bool continuous_mode = false;
    std::optional<double> temperature;
    std::optional<std::string> weather; // enumeration text (sunny, partly_cloudy ...)
    std::optional<std::string> construction_site;
    std::optional<std::string> construction_site_number;
    std::optional<std::string> vehicle_identification_number;
    std::optional<std::string> driver_name;
    std::optional<std::string> contract_name;
    std::optional<std::string> operator_name;
    std::optional<std::string> facility_code;
    OrderFileRecipe recipe;
};

// The Order and Recipe records of an order file, keys in the controller's order.
Record order_file_order_record(const OrderFile& order);
Record order_file_recipe_record(const OrderFileRecipe& recipe);
// The whole order file and the cancel file (Order with Number = the order's record id).
ini::QelConfigParser order_file_document(const OrderFile& order);
ini::QelConfigParser cancel_file_document(long long order_id);

} // namespace qel::comm
