// Trucks, pumps and drivers: the volume rule of the vehicle base, the pairings of drivers and
// vehicles with their effect on hiding, the browser mappings and the option titles.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

// Tests the truck, pump and driver models against a database file that SetUp creates and migrates
// in a temporary directory for each test, so every test starts with empty tables. The fixture's
// helpers store records through the models, hide them, and read back the enhanced mappings the
// browser gets. The tests cover the volume rule of the vehicle base, how update_pair makes,
// refreshes and removes pairings, how a pairing blocks hiding and goes with its vehicle or driver,
// the last-driver and last-vehicle mapping fields, option titles, and the form and list columns
// under the module flags.
class Vehicles : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    void SetUp() override {
        db::mount_and_migrate_db(dir / "vehicles.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    void TearDown() override {
        // FormsAndListsFollowTheModules turns modules on in the global setup; resetting it here
        // keeps those flags out of later tests, and unbinding the database lets the next SetUp
        // mount a fresh file.
        glo::setup = Value::object();
        db::unbind_database();
    }

    // Callers dereference the id of the returned record, so from_json_dict must leave it stored.
    static Record saved(const Model& model, const Value& fields) {
        Record record = model.new_record();
        model.from_json_dict(record, fields);
        return record;
    }
    // The extra fields are merged over the registration number; the default empty Value is not an
    // object, so nothing is added.
    static long long car(const std::string& registration_number, const Value& more = {}) {
        Value fields = {{"registration_number", registration_number}};
        if (more.is_object()) {
            fields.update(more);
        }
        return *saved(car_model(), fields).id();
    }
    static long long driver(const std::string& name) {
        return *saved(driver_model(), {{"name", name}}).id();
    }
    // get_item_by_id gives the enhanced mapping, which is where the underscore fields the tests
    // read come from.
    static Value enhanced(const Model& model, long long id) { return model.get_item_by_id(id); }
    // The hidden flag is read back from a fresh get, so a hide the model refuses shows up as false
    // instead of as the value set on the local record.
    static bool hide(const Model& model, long long id) {
        Record record = model.get(id);
        record.set(HIDDEN, true);
        model.save(record);
        return model.get(id).get(HIDDEN) == true;
    }
};

// Both trucks and pumps inherit the rule from the vehicle base, so the same cases run for each
// model.
TEST_F(Vehicles, AVolumeMustBeAboveZeroWhenSet) {
    for (const Model* model :
         {static_cast<const Model*>(&car_model()), static_cast<const Model*>(&pump_model())}) {
        for (const double volume : {0.0, -2.5}) {
            Record record = model->new_record();
            record.set(vehicle::registration_number.name, "V " + std::to_string(volume));
            record.set(vehicle::volume.name, volume);
            try {
                model->save(record);
                ADD_FAILURE() << model->name() << " saved volume " << volume;
            } catch (const ValueError& error) {
                // rfind at position 0 checks that the message starts with "<Table>.volume=", e.g.
                // "Car.volume=".
                EXPECT_EQ(std::string(error.what()).rfind(model->name() + ".volume=", 0), 0U)
                    << error.what();
            }
        }
        // Both refused saves left nothing behind in the table.
        EXPECT_EQ(model->select().count(), 0);
        Record record = model->new_record();
        record.set(vehicle::registration_number.name, "No volume");
        // No volume at all is allowed; only a set volume must be above zero, so 0.5 passes.
        EXPECT_NO_THROW(model->save(record));
        record.set(vehicle::volume.name, 0.5);
        EXPECT_NO_THROW(model->save(record));
    }
}

TEST_F(Vehicles, UpdatePairRefreshesMakesAndRemovesPairings) {
    const VehicleDriverModel& pairings = car_driver_model();
    const long long truck = car("1A1 0001");
    const long long other_truck = car("1A1 0002");
    const long long anna = driver("Anna");
    const long long bert = driver("Bert");

    // The time 1000.9 is stored as 1000. After these three calls the first truck has pairings at
    // 1000 and 2000 and the second truck one at 1500, so the truck's latest driver is the second
    // one (2000) and the first driver's latest vehicle is the other truck (1500 beats 1000).
    pairings.update_pair(truck, anna, 1000.9);
    pairings.update_pair(truck, bert, 2000);
    pairings.update_pair(other_truck, anna, 1500);
    EXPECT_EQ(pairings.select().count(), 3);
    EXPECT_EQ(pairings.get_last_for_vehicle(truck)->get(vehicle_driver::driver), bert);
    EXPECT_EQ(pairings.get_last_for_driver(anna)->get(vehicle_driver::vehicle), other_truck);

    // Refreshing keeps one row per pair and moves its time (whole seconds).
    pairings.update_pair(truck, anna, 3000.7);
    // The existing pair is updated, not duplicated: still 3 rows, and 3000.7 becomes 3000.
    EXPECT_EQ(pairings.select().count(), 3);
    const auto refreshed = pairings.get_last_for_vehicle(truck);
    EXPECT_EQ(refreshed->get(vehicle_driver::driver), anna);
    EXPECT_EQ(refreshed->get(vehicle_driver::t), 3000);
    EXPECT_EQ(pairings.get_last_for_driver(anna)->get(vehicle_driver::vehicle), truck);

    // Only a vehicle: every pairing of the vehicle goes, so no driver is proposed for it.
    pairings.update_pair(truck, std::nullopt, 4000);
    // Both of the truck's pairings are gone; the second driver had no other, so nothing is left
    // for him either.
    EXPECT_FALSE(pairings.get_last_for_vehicle(truck));
    EXPECT_FALSE(pairings.get_last_for_driver(bert));
    // The first driver keeps only the pairing with the other truck at 1500.
    EXPECT_EQ(pairings.get_last_for_driver(anna)->get(vehicle_driver::vehicle), other_truck);

    // Only a driver: every pairing of the driver; neither: nothing.
    pairings.update_pair(std::nullopt, anna, 5000);
    // Removing the first driver's last pairing empties the table.
    EXPECT_EQ(pairings.select().count(), 0);
    pairings.update_pair(truck, bert, 6000);
    pairings.update_pair(std::nullopt, std::nullopt, 7000);
    // With neither a vehicle nor a driver, update_pair leaves the one new pairing in place.
    EXPECT_EQ(pairings.select().count(), 1);
}

TEST_F(Vehicles, APairedDriverOrTruckCannotBeHiddenUntilThePairingIsGone) {
    const long long truck = car("1A1 0001");
    const long long anna = driver("Anna");
    car_driver_model().update_pair(truck, anna, 1000);
    // While the pairing exists, neither side can be hidden.
    EXPECT_FALSE(hide(driver_model(), anna));
    EXPECT_FALSE(hide(car_model(), truck));

    car_driver_model().update_pair(std::nullopt, anna, 2000);
    // Removing the pairing through the driver frees both the driver and the truck.
    EXPECT_TRUE(hide(driver_model(), anna));
    EXPECT_TRUE(hide(car_model(), truck));
}

TEST_F(Vehicles, PairingsGoWithTheirTruckOrDriver) {
    const long long truck = car("1A1 0001");
    const long long anna = driver("Anna");
    const long long bert = driver("Bert");
    car_driver_model().update_pair(truck, anna, 1000);
    car_driver_model().update_pair(truck, bert, 1000);
    // Deleting a driver takes only that driver's pairing (2 to 1); deleting the truck then takes
    // the rest.
    driver_model().delete_instance(driver_model().get(anna));
    EXPECT_EQ(car_driver_model().select().count(), 1);
    car_model().delete_instance(car_model().get(truck));
    EXPECT_EQ(car_driver_model().select().count(), 0);
}

TEST_F(Vehicles, MappingsNameTheLastDriverAndTheLastVehicles) {
    const long long mixer = *saved(transport_type_model(), {{"name", "Mixer"}}).id();
    const long long truck = car("1A1 0001", {{"transport_type", mixer}});
    const long long bare = car("1A1 0002");
    const long long pump = *saved(pump_model(), {{"registration_number", "P 1"}}).id();
    const long long anna = driver("Anna");
    const long long bert = driver("Bert");
    car_driver_model().update_pair(truck, anna, 1000);
    car_driver_model().update_pair(truck, bert, 2000);
    // The truck's newest pairing is the second driver at 2000; the bare truck at 3000 becomes the
    // first driver's newest; the pump only knows the second driver.
    car_driver_model().update_pair(bare, anna, 3000);
    pump_driver_model().update_pair(pump, bert, 500);

    Value mapping = enhanced(car_model(), truck);
    EXPECT_EQ(mapping["_transport_type_name"], "Mixer");
    EXPECT_EQ(mapping["_last_driver_name"], "Bert");
    // A truck without a transport type gets empty text, not a missing key.
    EXPECT_EQ(enhanced(car_model(), bare)["_transport_type_name"], "");
    EXPECT_EQ(enhanced(pump_model(), pump)["_last_driver_name"], "Bert");

    mapping = enhanced(driver_model(), anna);
    // The first driver's newest car pairing is the bare truck at 3000, and he has no pump pairing.
    EXPECT_EQ(mapping["_last_car_registration_number"], "1A1 0002");
    EXPECT_EQ(mapping["_last_pump_registration_number"], "");
    mapping = enhanced(driver_model(), bert);
    EXPECT_EQ(mapping["_last_car_registration_number"], "1A1 0001");
    EXPECT_EQ(mapping["_last_pump_registration_number"], "P 1");

    // A list loads the pairings along and gives the same answers.
    const auto cars = car_model().select().order_by(ID).all();
    // Ordered by id, the truck comes first and the bare truck second; the names match the
    // single-record mappings above.
    EXPECT_EQ(car_model().as_enhanced_dict(cars[0])["_last_driver_name"], "Bert");
    EXPECT_EQ(car_model().as_enhanced_dict(cars[1])["_last_driver_name"], "Anna");
}

// The volume 8 is shown as "8.0 m³", and the comment and transport type are left out when they are
// not set.
TEST_F(Vehicles, CarOptionTitles) {
    const long long mixer = *saved(transport_type_model(), {{"name", "Mixer"}}).id();
    const struct {
        Value fields;
        const char* title;
    } cases[] = {
        {{{"registration_number", "1A1 0001"}}, "1A1 0001"},
        {{{"registration_number", "1A1 0002"}, {"comment", "new"}, {"volume", 8}},
         "1A1 0002 (new) (8.0 m³)"},
        {{{"registration_number", "1A1 0003"}, {"volume", 7.5}, {"transport_type", mixer}},
         "1A1 0003 (7.5 m³) (Mixer)"},
    };
    for (const auto& test_case : cases) {
        const Record record = saved(car_model(), test_case.fields);
        EXPECT_EQ(car_model().as_form_option(record)["title"], test_case.title);
    }
    // Option lists name trucks by their registration numbers, too.
    const Value options = get_form_options(car_model().select(), false);
    // The first truck saved in the loop has no comment or volume, so its title is the bare
    // registration number.
    EXPECT_EQ(options[0]["title"], "1A1 0001");
}

TEST_F(Vehicles, FormsAndListsFollowTheModules) {
    // Collects the "k" of each form field or list column, with empty text where a row has none.
    const auto keys = [](const Value& rows) {
        std::vector<std::string> found;
        for (const auto& row : rows) {
            found.push_back(row.value("k", ""));
        }
        return found;
    };
    // Without any module flags the form has no price per km and no charge_transport_automatically.
    EXPECT_EQ(keys(car_model().get_form(Value::object()).form["fields"]),
              std::vector<std::string>({"registration_number", "volume", "operator", "car_type",
                                        "transport_type", "comment"}));
    EXPECT_EQ(keys(car_model().list_columns()),
              std::vector<std::string>({"registration_number", "volume", "car_type",
                                        "_transport_type_name", "operator", "comment",
                                        "_last_driver_name"}));
    EXPECT_EQ(keys(driver_model().list_columns()),
              std::vector<std::string>({"name", "contact", "comment"}));

    glo::setup = {{"module_prices", true},
                  {"transport_zones", true},
                  {"module_cars", true},
                  {"module_pumps", true}};
    EXPECT_EQ(keys(car_model().get_form(Value::object()).form["fields"]),
              std::vector<std::string>({"registration_number", "volume", "price_per_km", "operator",
                                        "car_type", "transport_type", "comment",
                                        "charge_transport_automatically"}));
    // With transport zones the price per km is not listed.
    EXPECT_EQ(keys(car_model().list_columns()),
              std::vector<std::string>(
                  {"registration_number", "volume", "charge_transport_automatically", "car_type",
                   "_transport_type_name", "operator", "comment", "_last_driver_name"}));
    EXPECT_EQ(
        keys(driver_model().list_columns()),
        std::vector<std::string>({"name", "contact", "comment", "_last_car_registration_number",
                                  "_last_pump_registration_number"}));
    // With prices but no transport zones, price_per_km comes back as the third list column.
    glo::setup = {{"module_prices", true}};
    EXPECT_EQ(keys(car_model().list_columns())[2], "price_per_km");
}

} // namespace
} // namespace qeldispatch::model
