// Time stamps of the live pump: exact 128-bit conversion, floor rounding, and
// refusal of stamps outside the 64-bit range.
#include <gtest/gtest.h>

#include "nyro/common/errors.hpp"
#include "nyro/live/live_feed.hpp"

using namespace nyro;
using namespace nyro::live;

TEST(LivePumpTime, ExactConversion) {
    EXPECT_EQ(pts_to_ns(123456789012, 1, 1000000), 123456789012000);
    EXPECT_EQ(pts_to_ns(1, 1, 30), 33333333);
    EXPECT_EQ(pts_to_ns(-1, 1, 30), -33333334);                       // toward negative infinity
    // Ten days in microseconds: the product (8.64e20) needs more than 64 bits.
    EXPECT_EQ(pts_to_ns(864000000000, 1, 1000000), 864000000000000);
    EXPECT_EQ(pts_to_ns(864000000000, 1001, 30000000), 28828800000000000);
    EXPECT_EQ(pts_to_ns(INT64_MAX / 1000, 1, 1000000000), INT64_MAX / 1000);
}

TEST(LivePumpTime, FrameTimes) {
    EXPECT_EQ(pts_us_since(123456789512000, 123456789012000), 500);
    EXPECT_EQ(pts_us_since(1000, 1000), 0);
    EXPECT_EQ(pts_us_since(999, 1000), -1);
    EXPECT_EQ(pts_us_since(1999, 1000), 0);
}

TEST(LivePumpTime, RefusedStamps) {
    EXPECT_THROW(pts_to_ns(1, 1, 0), ZeroDivisionError);
    EXPECT_THROW(pts_to_ns(INT64_MAX, 1, 1000), OverflowError);
    EXPECT_THROW(pts_to_ns(10000000000000, 1, 1000), OverflowError);
    // The difference of two valid stamps fits 65 bits; divided by 1000 it fits again.
    EXPECT_EQ(pts_us_since(INT64_MAX, INT64_MIN), int64_t((__int128(INT64_MAX) - INT64_MIN) / 1000));
}
