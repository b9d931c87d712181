/*
 * Converts sections of the controller's ini files to and from Record objects, and publishes files
 * so that their final name appears only once the contents are complete. Reading goes through
 * read_section, driven by a SectionKind: keys that begin with a material prefix are split into
 * material lines, the remaining values are typed by the section's Prototype, and a timestamp t is
 * derived from Date and Time. Writing goes through generic_to_ini, which flattens material lines
 * back into prefixed keys. A file is written to file_name + "_", flushed and renamed, then its
 * folder is flushed.
 */
#include "common/comm/records.hpp"

#include "common/text/number_text.hpp"
#include "common/time/date_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace qel::comm {

namespace {

using FT = FieldType;

// Section names used by the Order and Recipe writers.
const std::string ORDER_SECTION = "Order";
const std::string RECIPE_SECTION = "Recipe";

// The time stamp of a record from its Date and Time, read in the plant's time zone.
constexpr const char* SHORT_TIME_PATTERN = "DD.MM.YYYY H:mm";
constexpr const char* LONG_TIME_PATTERN = "DD.MM.YYYY H:mm:ss";

// Describes how read_section treats one kind of section. The prototype types the plain keys. A
// material prototype both switches on the split of material lines and types their fields. The two
// flags switch on the timestamp and the Water_Correction key repair.
struct SectionKind {
    const Prototype* prototype;
    const Prototype* material_prototype; // nullptr: no material lines
    bool takes_timestamp;
    bool fixes_water_correction_key;
};

// Formats a value for error messages, e.g. "[Order] ID='x1'".
std::string describe(const std::string& section, const std::string& key, const std::string& value) {
    return "[" + section + "] " + key + "='" + value + "'";
}

// A linear search of the prototype. A key the prototype does not list is treated as text, so
// unknown keys are kept as strings rather than refused.
FieldType type_of(const Prototype& prototype, std::string_view key) {
    for (const auto& [name, type] : prototype) {
        if (name == key) {
            return type;
        }
    }
    return FT::TEXT;
}

// The typing rule: empty is null; integers are digits with a sign; reals take a comma for the
// point; anything else stays text.
Record typed_value(FieldType type, const std::string& value, const std::string& section,
                   const std::string& key) {
    // An empty value is null for every type, so an empty ID or Weight never raises a
    // ConversionError.
    if (value.empty()) {
        return nullptr;
    }
    switch (type) {
    case FT::INTEGER:
        if (auto number = text::parse_integer(value)) {
            return *number;
        }
        throw ConversionError(describe(section, key, value) + ": not an integer");
    case FT::REAL: {
        // Decimal commas are accepted: "3,5" becomes "3.5" and reads as 3.5.
        std::string with_point = value;
        std::replace(with_point.begin(), with_point.end(), ',', '.');
        if (auto number = text::parse_real(with_point)) {
            return *number;
        }
        throw ConversionError(describe(section, key, value) + ": not a real number");
    }
    case FT::TEXT:
        break;
    }
    return value;
}

// Reverses match_material_prefix's rank: rank / MATERIAL_INDEX_LIMIT is the class's position in
// MATERIAL_CLASSES.
std::string_view material_class_of(int prefix_rank) {
    return MATERIAL_CLASSES[static_cast<size_t>(prefix_rank / MATERIAL_INDEX_LIMIT)];
}

void add_timestamp(Record& record, const std::string& section) {
    // A t given in the section itself is kept, and Date and Time are then not read.
    if (record.contains("t")) {
        return;
    }
    const auto date = record.find("Date");
    const auto time = record.find("Time");
    // A missing or empty (null) Date or Time leaves t null rather than failing.
    if (date == record.end() || time == record.end() || date->is_null() || time->is_null()) {
        record["t"] = nullptr;
        return;
    }
    const std::string date_text = date->get<std::string>();
    const std::string time_text = time->get<std::string>();
    // A time of four or five characters means hours and minutes, as in "7:05" or "17:05". Any
    // other length, such as "17:05:30", must include seconds.
    const bool short_time = time_text.size() == 4 || time_text.size() == 5;
    const std::string joined = date_text + " " + time_text;
    const char* pattern = short_time ? SHORT_TIME_PATTERN : LONG_TIME_PATTERN;
    try {
        record["t"] = static_cast<double>(time::TimeZone::local().parse(joined, pattern));
    } catch (const std::invalid_argument&) {
        throw ConversionError("[" + section + "] Date='" + date_text + "', Time='" + time_text +
                              "': not a date and time of the form " + pattern);
    }
}

std::optional<Record> read_section(const ini::QelConfigParser& ini, const std::string& section,
                                   const SectionKind& kind) {
    // A missing section gives nothing. A section that is present but empty still gives a record.
    if (!ini.has_section(section)) {
        return std::nullopt;
    }
    ini::Entries entries = ini.items(section);

    // Material lines move into groups by prefix; the first prefix that matches wins.
    std::map<int, std::vector<std::pair<std::string, std::string>>> groups;
    // Only kinds with a material prototype split keys. For a class named C, "C12_Weight" goes to
    // the group of C12 as field "Weight". Grouping by rank in a std::map orders the lines by class
    // and then by index, not by their order in the file.
    if (kind.material_prototype != nullptr) {
        ini::Entries plain;
        for (auto& [key, value] : entries) {
            if (auto match = match_material_prefix(key)) {
                groups[match->first].emplace_back(key.substr(match->second + 1), value);
            } else {
                plain.emplace_back(key, value);
            }
        }
        entries = std::move(plain);
    }

    // The repair runs after the material split, so only plain keys are examined. It runs only when
    // no correctly spelled key exists, so renaming "Water_Corection" cannot produce a second
    // Water_Correction.
    if (kind.fixes_water_correction_key) {
        const auto has_key = [&](std::string_view name) {
            return std::any_of(entries.begin(), entries.end(),
                               [&](const auto& entry) { return entry.first == name; });
        };
        if (!has_key("Water_Correction")) {
            for (auto& entry : entries) {
                if (entry.first == "Water_Corection") {
                    entry.first = "Water_Correction";
                }
            }
        }
    }

    // A key comes once in a section (the reader refuses a repeat), and once in a material line:
    // each is appended without the search for an equal key that an insertion makes.
    Record record = Record::object();
    auto& fields = record.get_ref<Record::object_t&>();
    // The two spare slots are for the "materials" and "t" entries that may be added below.
    fields.reserve(entries.size() + 2);
    for (auto& [key, value] : entries) {
        Record typed = typed_value(type_of(*kind.prototype, key), value, section, key);
        fields.Container::emplace_back(std::move(key), std::move(typed));
    }

    if (kind.material_prototype != nullptr) {
        Record materials = Record::array();
        for (const auto& [rank, group] : groups) {
            // material_prefixes() is indexed by the same rank, which gives back the prefix text,
            // such as "C12", for _k_orig.
            const std::string& prefix = material_prefixes()[static_cast<size_t>(rank)];
            Record line = Record::object();
            auto& line_fields = line.get_ref<Record::object_t&>();
            line_fields.reserve(group.size() + 2);
            for (const auto& [field, value] : group) {
                // Errors name the full original key, prefix included, by passing prefix + "_" +
                // field as the key.
                line_fields.Container::emplace_back(
                    field, typed_value(type_of(*kind.material_prototype, field), value, section,
                                       prefix + "_" + field));
            }
            // _k_orig and _type begin with "_", so generic_to_ini does not write them back as
            // fields. _k_orig is the prefix under which it writes the line's other fields.
            line["_k_orig"] = prefix;
            line["_type"] = std::string(material_class_of(rank));
            materials.push_back(std::move(line));
        }
        record["materials"] = std::move(materials);
    }

    // The timestamp is added last, after Date and Time have been typed as text or null.
    if (kind.takes_timestamp) {
        add_timestamp(record, section);
    }
    return record;
}

// Only Batch_Request repairs the Water_Correction key. Recipe, Interruption and Production_Start
// take no timestamp.
const SectionKind ORDER_KIND{&order_prototype, nullptr, true, false};
const SectionKind RECIPE_KIND{&recipe_prototype, &recipe_prototype_mat, false, false};
const SectionKind BATCH_REQUEST_KIND{&batch_request_prototype, &batch_request_prototype_mat, true,
                                     true};
const SectionKind BATCH_EVIDENCE1_KIND{&batch_evidence1_prototype, &batch_evidence1_prototype_mat,
                                       true, false};
const SectionKind BATCH_EVIDENCE2_KIND{&batch_evidence2_prototype, nullptr, true, false};
const SectionKind CONTINUOUS_EVIDENCE_KIND{&continuous_evidence_prototype,
                                           &continuous_evidence_prototype_mat, true, false};
const SectionKind INTERRUPTION_KIND{&interruption_prototype, nullptr, false, false};
const SectionKind PRODUCTION_START_KIND{&production_start_prototype, nullptr, false, false};

// An absent optional value becomes null, which written_text writes as an empty value and
// typed_value reads back as null.
Record optional_text(const std::optional<std::string>& value) {
    return value ? Record(*value) : Record(nullptr);
}

Record optional_real(const std::optional<double>& value) {
    return value ? Record(*value) : Record(nullptr);
}

} // namespace

// A key not listed here, such as Without_Water from order_file_order_record, is read back as text.
const Prototype order_prototype = {
    {"ID", FT::INTEGER},
    {"t", FT::REAL},
    {"Date", FT::TEXT},
    {"Time", FT::TEXT},
    {"Price", FT::REAL},
    {"Number", FT::TEXT},
    {"Volume", FT::REAL},
    {"User", FT::TEXT},
    {"Comment", FT::TEXT},
    {"Surname", FT::TEXT},
    {"WaterCorrection_Mode", FT::TEXT},
    {"VehicleIdentificationNumber", FT::TEXT},
    {"ConstructionSite", FT::TEXT},
    {"State", FT::TEXT},
    {"Print", FT::TEXT},
    {"Cancel", FT::TEXT},
    {"Place", FT::TEXT},
    {"ContinuousMode", FT::INTEGER},
};

const Prototype recipe_prototype = {
    {"ID", FT::INTEGER},
    {"Number", FT::TEXT},
    {"Name", FT::TEXT},
    {"Class", FT::TEXT},
    {"Consistency_Class", FT::TEXT},
    {"Variant", FT::TEXT},
    {"Comment", FT::TEXT},
    {"ACCAWR", FT::REAL},
    {"K_ratio", FT::REAL},
    {"Batch_Moisture", FT::REAL},
    {"Batch_Volume_Limit", FT::REAL},
    {"Mixing_Duration", FT::REAL},
    {"Mixer_Opening_Duration", FT::REAL},
    {"Mixer_SemiOpening_Duration", FT::REAL},
    {"Mixer_SemiOpening2_Duration", FT::REAL},
    {"Lift_Pour_Duration", FT::REAL},
    {"Lift_SemiPour_Duration", FT::REAL},
    {"Water_Temperature", FT::REAL},
    {"Warm_Water", FT::INTEGER},
};

const Prototype recipe_prototype_mat = {
    {"ID", FT::INTEGER},         {"Bin", FT::INTEGER}, {"Silo_Major", FT::INTEGER},
    {"Silo_Minor", FT::INTEGER}, {"Name", FT::TEXT},   {"Long_Name", FT::TEXT},
    {"Weight", FT::REAL},        {"Delay", FT::REAL},  {"Internal_Humidity", FT::REAL},
    {"Dehydrate", FT::REAL},
};

const Prototype batch_request_prototype = {
    {"ID", FT::INTEGER},
    {"t", FT::REAL},
    {"Date", FT::TEXT},
    {"Time", FT::TEXT},
    {"Batch_Moisture", FT::REAL},
    {"ContinuousMode", FT::INTEGER},
    {"Batch_Volume_Limit", FT::REAL},
    {"Sequence", FT::INTEGER},
    {"Total", FT::INTEGER},
    {"Volume", FT::REAL},
    {"Water_Correction", FT::REAL},
    {"Water_Temperature", FT::REAL},
    {"Water_Temperature_Calculated", FT::REAL},
    {"Consistency_Target", FT::REAL},
};

const Prototype batch_request_prototype_mat = {
    {"ID", FT::INTEGER},         {"Bin", FT::INTEGER},      {"Silo_Major", FT::INTEGER},
    {"Silo_Minor", FT::INTEGER}, {"Weight", FT::REAL},      {"Delay", FT::REAL},
    {"Humidity", FT::REAL},      {"Temperature", FT::REAL}, {"Density", FT::REAL},
};

const Prototype batch_evidence1_prototype = {
    {"ID", FT::INTEGER},
    {"t", FT::REAL},
    {"Date", FT::TEXT},
    {"Time", FT::TEXT},
    {"Water_Correction", FT::REAL},
    {"ProductionMode", FT::TEXT},
};

const Prototype batch_evidence1_prototype_mat = {
    {"ID", FT::INTEGER},         {"Bin", FT::INTEGER}, {"Silo_Major", FT::INTEGER},
    {"Silo_Minor", FT::INTEGER}, {"Weight", FT::REAL}, {"Humidity", FT::REAL},
};

const Prototype batch_evidence2_prototype = {
    {"Total", FT::INTEGER},
    {"Volume", FT::REAL},
    {"Mixing_Duration", FT::REAL},
    {"Consistency", FT::REAL},
    {"Water_AdditionalKg", FT::REAL},
    {"Water_AdditionalSec", FT::REAL},
    {"ID", FT::INTEGER},
    {"t", FT::REAL},
    {"Date", FT::TEXT},
    {"Time", FT::TEXT},
    {"Water_Correction", FT::REAL},
    {"ProductionMode", FT::TEXT},
};

const Prototype continuous_evidence_prototype = {
    {"t", FT::REAL},
    {"Volume", FT::REAL},
    {"Truck_Sequence", FT::INTEGER},
};

// This copy is made during static initialization. It relies on batch_evidence1_prototype_mat being
// defined earlier in this file, because definitions within one file are initialized in order.
const Prototype continuous_evidence_prototype_mat = batch_evidence1_prototype_mat;

const Prototype interruption_prototype = {
    {"ID", FT::INTEGER},         {"batch_count", FT::INTEGER},    {"batches_sent", FT::TEXT},
    {"batches_dosed", FT::TEXT}, {"batches_completed", FT::TEXT},
};

const Prototype production_start_prototype = {
    {"t", FT::REAL},
    {"batch_count", FT::INTEGER},
    {"ContinuousMode", FT::INTEGER},
};

const std::vector<std::string>& material_prefixes() {
    // Built once, on the first call. Position k holds class k / MATERIAL_INDEX_LIMIT with index k
    // % MATERIAL_INDEX_LIMIT, the same numbering as match_material_prefix's rank.
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> list;
        for (const auto material_class : MATERIAL_CLASSES) {
            for (int index = 0; index < MATERIAL_INDEX_LIMIT; ++index) {
                list.push_back(std::string(material_class) + std::to_string(index));
            }
        }
        return list;
    }();
    return prefixes;
}

// Classes are tried in MATERIAL_CLASSES order. If a class name starts the key but is not followed
// by a valid index and "_", the next class is tried. For a class C at position 1, "C12_Weight"
// gives (MATERIAL_INDEX_LIMIT + 12, length of C + 2), the second value being the position of the
// "_".
std::optional<std::pair<int, size_t>> match_material_prefix(std::string_view key) {
    for (size_t class_rank = 0; class_rank < MATERIAL_CLASSES.size(); ++class_rank) {
        const std::string_view material_class = MATERIAL_CLASSES[class_rank];
        if (!key.starts_with(material_class)) {
            continue;
        }
        // The index: "0" or one or two digits without a leading zero, then "_".
        const std::string_view rest = key.substr(material_class.size());
        size_t digits = 0;
        while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
            ++digits;
        }
        // Accepts "C0_", "C7_" and "C12_". Refuses "C05_", "C123_" and digits not followed by "_".
        const bool canonical = (digits == 1) || (digits == 2 && rest[0] != '0');
        if (!canonical || digits >= rest.size() || rest[digits] != '_') {
            continue;
        }
        int index = 0;
        for (size_t position = 0; position < digits; ++position) {
            index = index * 10 + (rest[position] - '0');
        }
        return std::make_pair(static_cast<int>(class_rank) * MATERIAL_INDEX_LIMIT + index,
                              material_class.size() + digits);
    }
    return std::nullopt;
}

std::optional<Record> order_from_ini(const ini::QelConfigParser& ini, const std::string& section) {
    return read_section(ini, section, ORDER_KIND);
}
std::optional<Record> recipe_from_ini(const ini::QelConfigParser& ini, const std::string& section) {
    return read_section(ini, section, RECIPE_KIND);
}
std::optional<Record> batch_request_from_ini(const ini::QelConfigParser& ini,
                                             const std::string& section) {
    return read_section(ini, section, BATCH_REQUEST_KIND);
}
std::optional<Record> batch_evidence1_from_ini(const ini::QelConfigParser& ini,
                                               const std::string& section) {
    return read_section(ini, section, BATCH_EVIDENCE1_KIND);
}
std::optional<Record> batch_evidence2_from_ini(const ini::QelConfigParser& ini,
                                               const std::string& section) {
    return read_section(ini, section, BATCH_EVIDENCE2_KIND);
}
std::optional<Record> continuous_evidence_from_ini(const ini::QelConfigParser& ini,
                                                   const std::string& section) {
    return read_section(ini, section, CONTINUOUS_EVIDENCE_KIND);
}
std::optional<Record> interruption_from_ini(const ini::QelConfigParser& ini,
                                            const std::string& section) {
    return read_section(ini, section, INTERRUPTION_KIND);
}
std::optional<Record> production_start_from_ini(const ini::QelConfigParser& ini,
                                                const std::string& section) {
    return read_section(ini, section, PRODUCTION_START_KIND);
}

// Each _f variant reads the named file into a parser and then reads the section from it.
std::optional<Record> order_from_ini_f(const std::string& file_name, const std::string& section) {
    return order_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> recipe_from_ini_f(const std::string& file_name, const std::string& section) {
    return recipe_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> batch_request_from_ini_f(const std::string& file_name,
                                               const std::string& section) {
    return batch_request_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> batch_evidence1_from_ini_f(const std::string& file_name,
                                                 const std::string& section) {
    return batch_evidence1_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> batch_evidence2_from_ini_f(const std::string& file_name,
                                                 const std::string& section) {
    return batch_evidence2_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> continuous_evidence_from_ini_f(const std::string& file_name,
                                                     const std::string& section) {
    return continuous_evidence_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> interruption_from_ini_f(const std::string& file_name,
                                              const std::string& section) {
    return interruption_from_ini(ini::QelConfigParser(file_name), section);
}
std::optional<Record> production_start_from_ini_f(const std::string& file_name,
                                                  const std::string& section) {
    return production_start_from_ini(ini::QelConfigParser(file_name), section);
}

// The reverse of typed_value for single values. Null becomes an empty value, booleans become
// "True" or "False", and reals go through real_text. Arrays and objects throw ConversionError.
std::string written_text(const Record& value) {
    switch (value.type()) {
    case Record::value_t::null:
        return {};
    case Record::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer:
        return std::to_string(value.get<long long>());
    case Record::value_t::number_unsigned:
        return std::to_string(value.get<unsigned long long>());
    case Record::value_t::number_float:
        return text::real_text(value.get<double>());
    case Record::value_t::string:
        return value.get<std::string>();
    default:
        throw ConversionError("a value of type " + std::string(value.type_name()) +
                              " cannot be written into a controller file");
    }
}

void generic_to_ini(const Record& record, ini::QelConfigParser& ini, const std::string& section) {
    if (!ini.has_section(section)) {
        ini.add_section(section);
    }
    for (const auto& [key, value] : record.items()) {
        // Each scalar becomes one key; an array is taken as material lines.
        if (!value.is_array()) {
            ini.set(section, key, written_text(value));
            continue;
        }
        for (const auto& line : value) {
            // Each line needs _k_orig, and at throws when it is missing. A line {"_k_orig": "C3",
            // "Weight": 250.0} becomes key "C3_Weight". Fields beginning with "_", such as _type,
            // are left out.
            const std::string prefix = line.at("_k_orig").get<std::string>();
            for (const auto& [field, field_value] : line.items()) {
                if (!field.starts_with('_')) {
                    ini.set(section, prefix + "_" + field, written_text(field_value));
                }
            }
        }
    }
}

void generic_to_ini_f(const Record& record, const std::string& file_name,
                      const std::string& section) {
    // Builds the parser from the file name, adds the section and writes the whole document back
    // under the same name.
    ini::QelConfigParser ini(file_name);
    generic_to_ini(record, ini, section);
    ini.write_file(file_name);
}

void order_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, ORDER_SECTION);
}
void order_to_ini_f(const Record& record, const std::string& file_name) {
    generic_to_ini_f(record, file_name, ORDER_SECTION);
}
void recipe_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, RECIPE_SECTION);
}
void recipe_to_ini_f(const Record& record, const std::string& file_name) {
    generic_to_ini_f(record, file_name, RECIPE_SECTION);
}

void batch_request_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Batch_Request");
}
void batch_evidence1_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Batch_Evidence1");
}
void batch_evidence2_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Batch_Evidence2");
}
void continuous_evidence_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Continuous_Evidence");
}
void interruption_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Interruption");
}
void production_start_to_ini(const Record& record, ini::QelConfigParser& ini) {
    generic_to_ini(record, ini, "Production_Start");
}

// Names a communication file: local time in the YYYYMMDDHHmmss pattern, "_", the number, a dot and
// the suffix. Number 5 with suffix "ord" gives a name ending in "_5.ord".
std::string comm_filename(std::time_t now, long long number, std::string_view suffix) {
    return time::TimeZone::local().format(static_cast<double>(now), "YYYYMMDDHHmmss") + "_" +
           std::to_string(number) + "." + std::string(suffix);
}

// The contents first reach file_name + "_", a name TMP_FN_RE counts as temporary so folder scans
// skip it, and only then take the final name.
void publish_ini_file(const ini::QelConfigParser& document, const std::string& file_name) {
    write_temporary_ini_file(document, file_name);
    move_into_place(file_name);
}

void write_temporary_ini_file(const ini::QelConfigParser& document, const std::string& file_name) {
    std::ostringstream buffer;
    document.write(buffer); // fails on unrepresentable text before any file is touched
    const std::string bytes = buffer.str();
    // The temporary name is the final name plus "_", which is the name rename_into_place moves
    // from.
    const std::string temporary = file_name + "_";
    // O_TRUNC reuses a temporary file left by an earlier failed attempt; mode 0644 lets other
    // users read it.
    const int descriptor =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
    }
    // Saves errno before close can change it, then removes the partial temporary so that no
    // half-written file remains.
    const auto fail = [&](const char* doing) {
        const int error = errno;
        ::close(descriptor);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error(std::string("cannot ") + doing + " " + temporary + ": " +
                                 std::strerror(error));
    };
    size_t written = 0;
    // ::write may write fewer bytes than asked, so the loop resumes from the new offset. EINTR
    // retries at the same offset.
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write");
        }
        written += static_cast<size_t>(count);
    }
    // The data is flushed before the rename, so the final name never points at contents that are
    // not yet stored.
    if (::fsync(descriptor) != 0) {
        fail("flush");
    }
    // The descriptor is released whether or not close succeeds, so only the temporary file is
    // removed here.
    if (::close(descriptor) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("cannot flush " + temporary + ": " + std::strerror(error));
    }
}

void move_into_place(const std::string& file_name) {
    rename_into_place(file_name);
    // The rename changes the folder, so the folder itself is flushed. A bare file name has an
    // empty parent, which stands for ".".
    const std::string folder = std::filesystem::path(file_name).parent_path().string();
    flush_folder(folder.empty() ? "." : folder);
}

void rename_into_place(const std::string& file_name) {
    // Replaces any existing file with the final name. Throws std::filesystem::filesystem_error
    // when the temporary file is missing.
    std::filesystem::rename(file_name + "_", file_name);
}

void flush_folder(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open the folder " + folder + ": " + std::strerror(errno));
    }
    const int result = ::fsync(descriptor);
    // errno is saved before close so that the error reported is the one from fsync.
    const int error = errno;
    ::close(descriptor);
    if (result != 0) {
        throw std::runtime_error("cannot flush the folder " + folder + ": " + std::strerror(error));
    }
}

PreparedPlantFile::PreparedPlantFile(const std::string& folder, std::string_view suffix) {
    // Unique within the process by the counter, across processes by the id; a name left by an
    // earlier process of the same id is skipped by O_EXCL.
    static std::atomic<unsigned long long> counter{0};
    const std::filesystem::path base(folder.empty() ? "." : folder);
    // At most 100 names are tried; only EEXIST moves on to the next counter value. A name such as
    // "_4321-7.ord_" begins and ends with "_", so a scan treats it as temporary for its whole
    // life.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "_" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "." + std::string(suffix) +
                                 "_";
        std::string candidate = (base / name).string();
        // The same mode as write_temporary_ini_file: the controller reads it.
        descriptor_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor_ >= 0) {
            path_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // Reached after any error other than EEXIST, or after 100 names that were all taken, in which
    // case errno is EEXIST.
    throw std::runtime_error("cannot create a file in " + folder + ": " + std::strerror(errno));
}

PreparedPlantFile::~PreparedPlantFile() {
    discard();
}

// A second call does nothing, since the first sets descriptor_ to -1. It removes whatever path_
// names at that moment: the prepared name, or file_name + "_" after write's rename.
void PreparedPlantFile::discard() noexcept {
    if (descriptor_ < 0) {
        return;
    }
    ::close(descriptor_);
    descriptor_ = -1;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void PreparedPlantFile::write(const ini::QelConfigParser& document, const std::string& file_name) {
    // Also reached after a failed write, because the failure discards the file.
    if (descriptor_ < 0) {
        throw std::logic_error("a prepared plant file is written once");
    }
    std::ostringstream buffer;
    document.write(buffer); // fails on unrepresentable text before the file is touched
    const std::string bytes = buffer.str();
    const std::string temporary = file_name + "_";
    // Any failure discards the file, closing the descriptor and removing path_, before throwing
    // with the saved errno.
    const auto fail = [&](const std::string& doing) {
        const int error = errno;
        discard();
        throw std::runtime_error("cannot " + doing + ": " + std::strerror(error));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write " + path_);
        }
        written += static_cast<size_t>(count);
    }
    // Only the complete contents receive the name file_name + "_", which move_into_place and
    // rename_into_place move from. path_ follows the rename, so a later failure removes the
    // renamed file.
    if (::rename(path_.c_str(), temporary.c_str()) != 0) {
        fail("rename " + path_ + " to " + temporary);
    }
    path_ = temporary;
    if (::fsync(descriptor_) != 0) {
        fail("flush " + temporary);
    }
    // descriptor_ is cleared before close so that the destructor's discard never removes the
    // finished file. If close fails, the file is removed here instead.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("cannot flush " + temporary + ": " + std::strerror(error));
    }
}

Record order_file_order_record(const OrderFile& order) {
    // Absent volumes count as 0, so 8.0 ordered with 1.5 returned gives 6.5.
    const double volume = order.volume.value_or(0.0) - order.volume_returned.value_or(0.0);
    const auto t = static_cast<double>(order.t);
    // Time is written as "H:mm", four or five characters that add_timestamp reads with the short
    // pattern. Because t is written too, a reader keeps t as given.
    return Record{
        {"t", order.t},
        {"Time", time::TimeZone::local().format(t, "H:mm")},
        {"Date", time::TimeZone::local().format(t, "DD.MM.YYYY")},
        {"User", order.customer_name.value_or("")},
        {"Volume", volume},
        {"ID", order.id},
        {"Number", order.number},
        {"Comment", optional_text(order.comment)},
        {"Without_Water", order.without_water ? 1 : 0},
        {"ContinuousMode", order.continuous_mode ? 1 : 0},
        {"Temperature", optional_real(order.temperature)},
        {"Weather", order.weather.value_or("")},
        {"ConstructionSite", order.construction_site.value_or("")},
        {"ConstructionSiteNumber", order.construction_site_number.value_or("")},
        {"VehicleIdentificationNumber", order.vehicle_identification_number.value_or("")},
        {"DriverName", order.driver_name.value_or("")},
        {"ContractID", order.contract_name.value_or("")},
        {"Operator", order.operator_name.value_or("")},
        {"FacilityCode", order.facility_code.value_or("")},
    };
}

Record order_file_recipe_record(const OrderFileRecipe& recipe) {
    Record record{
        {"Number", optional_text(recipe.number)},
        {"ID", recipe.id},
        {"Name", optional_text(recipe.name)},
        {"Class", optional_text(recipe.recipe_class)},
        {"Consistency_Class", optional_text(recipe.consistency_class)},
        {"Comment", optional_text(recipe.comment)},
        {"K_ratio", optional_real(recipe.k_ratio)},
        {"ACCAWR", optional_real(recipe.k_value)},
        {"Batch_Volume_Limit", optional_real(recipe.batch_volume_limit)},
        {"Mixing_Duration", optional_real(recipe.mixing_duration)},
        {"Mixer_Opening_Duration", optional_real(recipe.mixer_opening_duration)},
        {"Mixer_SemiOpening_Duration", optional_real(recipe.mixer_semi_opening_duration)},
        {"Mixer_SemiOpening2_Duration", optional_real(recipe.mixer_semi_opening2_duration)},
        {"Lift_SemiPour_Duration", optional_real(recipe.lift_semi_pour_duration)},
        {"Lift_Pour_Duration", optional_real(recipe.lift_pour_duration)},
    };
    Record materials = Record::array();
    std::map<std::string, int> running_numbers;
    for (const auto& material : recipe.materials) {
        // _k_orig numbers each material type separately, starting at 1. Two "Aggregate" lines and
        // one "Addition" line give "Aggregate1", "Aggregate2" and "Addition1".
        Record line{
            {"_k_orig", material.type + std::to_string(++running_numbers[material.type])},
            {"Name", optional_text(material.name)},
            {"Long_Name", optional_text(material.long_name)},
            {"Weight", optional_real(material.weight)},
            {"Delay", optional_real(material.delay)},
            {"ID", material.id},
        };
        // Only Addition lines carry K_value and K_ratio, and only Aggregate lines carry
        // Internal_Humidity.
        if (material.type == "Addition") {
            line["K_value"] = optional_real(material.k_value);
            line["K_ratio"] = optional_real(material.k_ratio);
        }
        if (material.type == "Aggregate") {
            line["Internal_Humidity"] = optional_real(material.internal_humidity);
        }
        materials.push_back(std::move(line));
    }
    record["materials"] = std::move(materials);
    return record;
}

ini::QelConfigParser order_file_document(const OrderFile& order) {
    ini::QelConfigParser document;
    order_to_ini(order_file_order_record(order), document);
    recipe_to_ini(order_file_recipe_record(order.recipe), document);
    return document;
}

ini::QelConfigParser cancel_file_document(long long order_id) {
    ini::QelConfigParser document;
    // The document holds an Order section with the single key Number, set to order_id.
    order_to_ini(Record{{"Number", order_id}}, document);
    return document;
}

} // namespace qel::comm
