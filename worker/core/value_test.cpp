#include "worker/core/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "worker/core/errors.h"

namespace qv {
namespace {

TEST(Value, ObjectsKeepInsertionOrderAndReassignmentKeepsPlace) {
  Value rec = Value::object({{"price", 10.5}, {"kind", "support"}});
  rec.set("time", 1700000000);
  rec.set("price", 11.0);  // existing key: stays first
  EXPECT_EQ(rec.as_object().keys(), (std::vector<std::string>{"price", "kind", "time"}));
  EXPECT_TRUE(rec.as_object().erase("kind"));
  rec.set("kind", "resistance");  // re-added: goes last
  EXPECT_EQ(rec.as_object().keys(), (std::vector<std::string>{"price", "time", "kind"}));
}

TEST(Value, LargeObjectsStayConsistentAcrossEraseAndInsert) {
  Value rec = Value::object();
  for (int i = 0; i < 100; ++i) rec.set("k" + std::to_string(i), i);
  ASSERT_TRUE(rec.as_object().erase("k10"));
  rec.set("k10", -1);
  EXPECT_EQ(rec.at("k10").as_int(), -1);
  EXPECT_EQ(rec.at("k99").as_int(), 99);
  EXPECT_EQ(rec.as_object().keys().back(), "k10");
  EXPECT_FALSE(rec.contains("k100"));
}

TEST(Value, ReferencesSurviveLaterInsertions) {
  Value rec = Value::object({{"b", Value::object({{"x", 1}})}});
  Value& b = rec["b"];
  for (int i = 0; i < 200; ++i) rec.set("k" + std::to_string(i), i);
  EXPECT_EQ(b.at("x").as_int(), 1);
  rec["a"] = rec["b"];  // the right side is evaluated first; inserting "a" must not move it
  EXPECT_TRUE(rec.at("a").same_container(rec.at("b")));
}

TEST(Value, IntegersAndFloatsStayApart) {
  EXPECT_TRUE(Value(12).is_int());
  EXPECT_TRUE(Value(12.0).is_float());
  EXPECT_THROW(Value(12.0).as_int(), TypeError);
  EXPECT_THROW(Value(true).as_number(), TypeError);  // a bool is not a chart number
  EXPECT_DOUBLE_EQ(Value(12).as_number(), 12.0);
}

TEST(Value, ContainersAreSharedUntilCopied) {
  Value corridor = Value::object({{"id", "gap:1"}});
  Value low_edge = Value::object({{"corridor", corridor}});
  Value high_edge = Value::object({{"corridor", corridor}});
  low_edge.at("corridor").set("width_filter", Value::object({{"ok", true}}));
  EXPECT_TRUE(high_edge.at("corridor").contains("width_filter"));

  Value shallow = corridor.shallow_copy();
  shallow.set("state", "filled");
  EXPECT_FALSE(corridor.contains("state"));
  shallow.at("width_filter").set("seen", 1);  // items are still shared
  EXPECT_TRUE(corridor.at("width_filter").contains("seen"));

  Value deep = corridor.deep_copy();
  deep.at("width_filter").set("deep_only", 1);
  EXPECT_FALSE(corridor.at("width_filter").contains("deep_only"));
}

TEST(Value, CheckedAccessFailsClearly) {
  Value rec = Value::object({{"price", 1}});
  try {
    rec.at("kind");
    FAIL() << "missing key accepted";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'kind'");
  }
  try {
    rec.at("price").as_string();
    FAIL() << "wrong type accepted";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected str, got int");
  }
  EXPECT_THROW(Value::list({1}).at(1), KeyError);
  Value list = Value::list({7});
  EXPECT_EQ(list[0].as_int(), 7);
  EXPECT_THROW(list[-1], KeyError);
  EXPECT_THROW(Value(3).at("x"), TypeError);
}

TEST(Value, Truthiness) {
  const struct {
    Value v;
    bool truthy;
  } cases[] = {
      {Value(), false},           {Value(false), false},          {Value(0), false},
      {Value(0.0), false},        {Value(-0.0), false},           {Value(""), false},
      {Value::list(), false},     {Value::object(), false},       {Value(true), true},
      {Value(-1), true},          {Value(1e-300), true},          {Value(" "), true},
      {Value::list({Value()}), true}, {Value::object({{"a", Value()}}), true},
      {Value(std::nan("")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.type_name();
}

TEST(Value, DeepEqualityIgnoresKeyOrderAndComparesNumbersByValue) {
  Value a = Value::object({{"price", 10}, {"zone", Value::object({{"low", 9.5}, {"high", 10.5}})}});
  Value b = Value::object({{"zone", Value::object({{"high", 10.5}, {"low", 9.5}})}, {"price", 10.0}});
  EXPECT_EQ(a, b);
  b.at("zone").set("high", 10.50000001);
  EXPECT_NE(a, b);
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));  // no rounding through double
  EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
  EXPECT_NE(Value::object({{"a", 1}}), Value::object({{"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace qv
