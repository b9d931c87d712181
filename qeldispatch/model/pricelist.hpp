// Price lists and transport types, declared as far as customers and trucks refer to them: a
// customer's price list and a truck's kind of transport. Their prices, zones and own rules come
// with the price tables.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <string>

namespace qeldispatch::model {

namespace pricelist {
inline constexpr Field<std::string> name{"name"};
} // namespace pricelist

namespace transport_type {
inline constexpr Field<std::string> name{"name"};
} // namespace transport_type

class PricelistModel : public Model {
public:
    PricelistModel();
};

class TransportTypeModel : public Model {
public:
    TransportTypeModel();
};

const PricelistModel& pricelist_model();
const TransportTypeModel& transport_type_model();

} // namespace qeldispatch::model
