#include <gtest/gtest.h>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/controls/controls.hpp"

using namespace nyro;
using namespace nyro::controls;

namespace {

struct Owner : ControlOwner {
    Owner() {
        auto t = std::make_shared<Table>();
        t->push_back(int_number_control("n", 5, "N", 0, 10, 1));
        t->push_back(float_control("f", 0.5, "F", 0.0, 1.0, 0.01));
        t->push_back(str_control("mode", "a", "Mode", {{"a", "A"}, {"b", "B"}}));
        t->push_back(bool_control("on", false, "On"));
        set_control_table(t);
        seed_control_defaults();
    }
    void on_control_stored(const std::string& name, const Value& v) override {
        if (name == "f") cached_f = as_double(v);
    }
    double cached_f = -1;
};

}  // namespace

TEST(Controls, CoerceClampAndCache) {
    Owner o;
    EXPECT_DOUBLE_EQ(o.cached_f, 0.5);
    EXPECT_EQ(std::get<int64_t>(o.control_set("n", Value(int64_t(42)))), 10);
    EXPECT_EQ(std::get<int64_t>(o.control_set("n", Value(std::string(" 3 ")))), 3);
    EXPECT_EQ(std::get<int64_t>(o.control_set("n", Value(7.9))), 7);
    EXPECT_DOUBLE_EQ(std::get<double>(o.control_set("f", Value(std::string("0.25")))), 0.25);
    EXPECT_DOUBLE_EQ(o.cached_f, 0.25);
    EXPECT_DOUBLE_EQ(std::get<double>(o.control_set("f", Value(-3.0))), 0.0);
    EXPECT_TRUE(std::get<bool>(o.control_set("on", Value(std::string("true")))));
}

TEST(Controls, Refusals) {
    Owner o;
    EXPECT_THROW(o.control_set("mode", Value(std::string("c"))), ValueError);
    EXPECT_THROW(o.control_set("f", Value(std::string("inf"))), ValueError);
    EXPECT_THROW(o.control_set("f", Value(std::string("abc"))), ValueError);
    EXPECT_THROW(o.control_set("missing", Value(1.0)), KeyError);
    // A refused value leaves the stored one.
    EXPECT_EQ(std::get<std::string>(o.control_get("mode")), "a");
}

TEST(Controls, RawStoreSkipsCoercion) {
    Owner o;
    o.store_control_raw("f", Value(-1.0));
    EXPECT_DOUBLE_EQ(std::get<double>(o.control_get("f")), -1.0);
}

TEST(Format, PythonReprOfFloats) {
    EXPECT_EQ(repr_float(1.0), "1.0");
    EXPECT_EQ(repr_float(0.1), "0.1");
    EXPECT_EQ(repr_float(1e-5), "1e-05");
    EXPECT_EQ(repr_float(1e16), "1e+16");
    EXPECT_EQ(repr_float(123456789012345.0), "123456789012345.0");
    // Round numbers inside the fixed range keep their digits.
    EXPECT_EQ(repr_float(100000.0), "100000.0");
    EXPECT_EQ(repr_float(1e15), "1000000000000000.0");
    EXPECT_EQ(repr_float(-2e6), "-2000000.0");
    EXPECT_EQ(repr_float(0.0001), "0.0001");
    EXPECT_EQ(repr_float(-0.0), "-0.0");
    EXPECT_EQ(tuple_text({"a"}), "('a',)");
    EXPECT_EQ(tuple_text({"a", "b"}), "('a', 'b')");
    EXPECT_EQ(quote("it's"), "\"it's\"");
}

TEST(Format, GeneralFormatLikePrintf) {
    EXPECT_EQ(format_g(30.0), "30");
    EXPECT_EQ(format_g(7.5), "7.5");
    EXPECT_EQ(format_g(29.97), "29.97");
    EXPECT_EQ(format_g(1000000.0), "1e+06");
    EXPECT_EQ(format_g(1e-5), "1e-05");
    EXPECT_EQ(format_g(0.0001), "0.0001");
}
