/*
 * Checks the order status transitions, the option lists and captions of the enumerations, the
 * weather words and the start-up caption check.
 */
#include "qeldispatch/model/record/enumeration.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

TEST(OrderStatus, AllowedChanges) {
    using S = OrderStatus;
    // True when `to` is among the statuses get_allowed_change offers from `from`.
    const auto allows = [](S from, S to) {
        const auto next = get_allowed_change(from);
        return std::find(next.begin(), next.end(), to) != next.end();
    };
    EXPECT_TRUE(allows(S::PRODUCTION, S::FINISHED));
    EXPECT_FALSE(allows(S::PRODUCTION, S::ABORTED));
    EXPECT_TRUE(allows(S::ABORTED, S::FINISHED));
    EXPECT_TRUE(allows(S::SENT, S::FINISHED_WITHOUT_PRODUCTION));
    // Each of these four statuses is final, with no allowed change.
    for (S final : {S::FINISHED, S::ABORTED_BEFORE_PRODUCTION, S::ABORTED_IN_PRODUCTION,
                    S::FINISHED_WITHOUT_PRODUCTION}) {
        EXPECT_TRUE(get_allowed_change(final).empty());
    }
}

TEST(Enumerations, OptionListsAndCaptions) {
    // Payment type leads with the not-set option, whose id is null, then its members in
    // declaration order.
    EXPECT_EQ(payment_type_enumeration().form_options().dump(),
              R"([{"id":null,"title":"{not_set}"},{"id":0,"title":"{Cash}"},)"
              R"({"id":1,"title":"{Invoice}"},{"id":2,"title":"{Credit}"},)"
              R"({"id":3,"title":"{Card}"}])");
    // A subset keeps its own order, 6 before 1, and print event has no empty option.
    EXPECT_EQ(print_event_enumeration().form_options(std::vector<long long>{6, 1}).dump(),
              R"([{"id":6,"title":"{print_event_last_batch_completed}"},)"
              R"({"id":1,"title":"{print_event_order_created}"}])");
    EXPECT_EQ(weather_enumeration().form_options()[0]["title"], "{not_set}");
    EXPECT_EQ(order_status_enumeration().form_options()[0]["title"], "{Sent to manager}");
    EXPECT_EQ(order_status_enumeration().tran(4), "{Aborted before production}");
    EXPECT_THROW(order_status_enumeration().tran(9), std::out_of_range);
    EXPECT_EQ(to_enum_str(Weather::PARTLY_CLOUDY), "partly_cloudy");
    EXPECT_EQ(to_enum_str(Weather::FOGGY), "foggy");
    EXPECT_NO_THROW(check_enumeration_captions());
}

TEST(Enumerations, MissingCaptionStopsTheProgram) {
    // Two captionless members must both be named, in member order, in the one error.
    const EnumerationInfo broken{"Broken", {{"A", 0, "{a}"}, {"B", 1, ""}, {"C", 2, ""}}};
    try {
        check_captions(broken);
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Missing translations for Broken: B, C");
    }
}

} // namespace
} // namespace qeldispatch::model
