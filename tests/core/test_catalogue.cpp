// The catalogue from C++: the registry's sheets, their shared tables and the look-ups.
#include <gtest/gtest.h>

#include "nyro/catalogue/hardware_sheet.hpp"
#include "nyro/catalogue/models.hpp"
#include "nyro/common/errors.hpp"

using namespace nyro::catalogue;

TEST(Catalogue, RegistryHoldsTheFiveSheetsWithSharedTables) {
    const auto& reg = registry();
    ASSERT_EQ(reg.size(), 5u);
    EXPECT_EQ(reg[0], nyro_arden());
    EXPECT_EQ(reg[4], nyro_solo_lite());
    for (const auto& s : {nyro_brisk(), nyro_corvid(), nyro_solo(), nyro_solo_lite()}) {
        // These compare pointers, so they pass only if the sheets share one table, not merely
        // equal contents.
        EXPECT_EQ(s->controls, nyro_arden()->controls);
        EXPECT_EQ(s->windows_controls, nyro_arden()->windows_controls);
    }
    EXPECT_EQ(nyro_brisk()->modes, nyro_arden()->modes);
    EXPECT_EQ(nyro_corvid()->modes, nyro_arden()->modes);
    EXPECT_EQ(nyro_solo_lite()->modes, nyro_solo()->modes);
    // The five sheets use two mode tables: one for arden, brisk and corvid, another for solo and
    // solo lite.
    EXPECT_NE(nyro_solo()->modes, nyro_arden()->modes);

    std::size_t total = 0;
    for (const auto& s : reg) {
        total += s->skus->size();
        // Looking up a SKU must lead back to the sheet listing it, so a SKU claimed by two sheets
        // fails here.
        for (const auto& sku : *s->skus) EXPECT_EQ(spec_by_sku(sku), s) << sku;
    }
    EXPECT_EQ(total, 80u);
    EXPECT_EQ(spec_by_sku(""), nullptr);
    EXPECT_EQ(spec_by_sku("camera-solo-regular"), nullptr);
}

TEST(Catalogue, ArdenTables) {
    const auto& a = *nyro_arden();
    ASSERT_EQ(a.modes->size(), 108u);
    EXPECT_EQ(a.default_mode_index(), 56u);
    EXPECT_EQ(a.default_mode().slug(), "640x360@30/MJPG/stereo");
    EXPECT_EQ(a.get_mode("640x360@7.5/YUYV/stereo").fps, 7.5);
    EXPECT_FALSE(a.get_mode("640x360@7.5/YUYV/stereo").whole_fps);
    EXPECT_TRUE(a.get_mode("640x360@25/YUYV/stereo").whole_fps);
    EXPECT_EQ(a.controls->size(), 13u);
    EXPECT_EQ(a.windows_controls->size(), 12u);
    EXPECT_EQ(&a.platform_controls("linux"), a.controls.get());
    EXPECT_EQ(&a.platform_controls("win32"), a.windows_controls.get());
    // Rows are read by position, so reordering the table breaks this even if its contents stay the
    // same.
    const CameraControl& exp = (*a.windows_controls)[1];
    EXPECT_EQ(exp.name, "exposure");
    EXPECT_EQ(exp.unit, "log2(s)");
    // In log2 seconds, -5 means 2^-5, or 1/32 s.
    EXPECT_TRUE(nyro::controls::values_equal(exp.default_value, nyro::controls::Value(int64_t(-5))));
    EXPECT_EQ(nyro_solo()->default_mode().slug(), "1280x360@30/MJPG");
}

TEST(Catalogue, LookupFailuresCarryTheirMessages) {
    // A null mode table counts as empty, hence "found 0" in the message. Only the first of the two
    // SKUs is printed, with an ellipsis for the rest.
    HardwareSheet empty(nullptr, nullptr, nullptr, make_skus({"A-1", "A-2"}));
    try {
        empty.default_mode_index();
        // Reaching this line means nothing was thrown, which the catch alone would not notice.
        FAIL() << "no default";
    } catch (const nyro::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "HardwareSheet must have exactly one default mode; found 0 (skus=('A-1',)\u2026)");
    }
    // The width passed in covers both eyes and the stereo slug shows half: 1280x360 becomes
    // 640x360, and 2560x720 becomes 1280x720. With a single SKU the message has no ellipsis.
    HardwareSheet two(make_modes({CaptureMode::make(1280, 360, 30, "MJPG", true),
                                  CaptureMode::make(2560, 720, 30, "MJPG", true)}),
                      nullptr, nullptr, make_skus({"A-1"}));
    try {
        two.mode_index("320x240@30/MJPG");
        FAIL() << "no such mode";
    } catch (const nyro::KeyError& e) {
        EXPECT_STREQ(e.what(),
                     "no mode '320x240@30/MJPG' in spec ('A-1',); available slugs: ['640x360@30/MJPG/stereo', "
                     "'1280x720@30/MJPG/stereo']");
    }
}

TEST(Catalogue, FindSheetFirstClaimWins) {
    HardwareSheet a(nullptr, nullptr, nullptr, make_skus({"X", "SHARED"}));
    HardwareSheet b(nullptr, nullptr, nullptr, make_skus({"SHARED"}));
    // The result is a position in the list, and order decides: both sheets hold SHARED, so b at 0
    // wins. X is only in a, so the search goes on to 1.
    EXPECT_EQ(find_sheet("SHARED", {&b, &a}), 0u);
    EXPECT_EQ(find_sheet("X", {&b, &a}), 1u);
    EXPECT_EQ(find_sheet("", {&a}), std::nullopt);
    // Matching is case-sensitive: x does not find X.
    EXPECT_EQ(find_sheet("x", {&a}), std::nullopt);
}

TEST(Catalogue, SnapshotChangesOnlyTheCurrentValue) {
    const CameraControl& row = (*nyro_arden()->controls)[2];
    CameraControl snap = row.with_value(int64_t(40));
    EXPECT_FALSE(snap == row);
    // Clearing the current value restores equality, so with_value alters no other compared field.
    EXPECT_TRUE(snap.with_value({}) == row);
    // The row belongs to a table shared between sheets, so with_value must return a changed copy
    // and leave the row alone.
    EXPECT_TRUE(nyro::controls::is_none(row.current_value));
}
