/*
 * Exercises Value, the worker's dynamic record type. Objects keep insertion order and keep each
 * entry at a stable address. Ints, floats and bools stay separate types, and containers are shared
 * between copies until shallow_copy or deep_copy is called. Checked access throws KeyError or
 * TypeError with fixed texts, and texts are held either inline or as one shared buffer. Each test
 * builds values through Value::object, Value::list and set, then reads them back through
 * as_object, at and the key lists. A compile-time concept checks that reference-returning
 * accessors cannot be called on temporaries, and a seeded random test compares objects against a
 * plain vector model.
 */
#include "worker/core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "worker/core/errors.h"

namespace qv {
namespace {

// Reassigning an existing key replaces its value in place, while erasing and re-adding sends the
// key to the end: price, kind, time becomes price, time, kind.
TEST(Value, ObjectsKeepInsertionOrderAndReassignmentKeepsPlace) {
  Value rec = Value::object({{"price", 10.5}, {"kind", "support"}});
  rec.set("time", 1700000000);
  rec.set("price", 11.0);  // existing key: stays first
  EXPECT_EQ(rec.as_object().keys(), (std::vector<std::string>{"price", "kind", "time"}));
  EXPECT_TRUE(rec.as_object().erase("kind"));
  rec.set("kind", "resistance");  // re-added: goes last
  EXPECT_EQ(rec.as_object().keys(), (std::vector<std::string>{"price", "time", "kind"}));
}

// A hundred entries, then one erase and re-insert: lookups of the re-added key and of the last key
// still resolve, the re-added key is listed last, and the absent k100 is not found.
TEST(Value, LargeObjectsStayConsistentAcrossEraseAndInsert) {
  Value rec = Value::object();
  for (int i = 0; i < 100; ++i) rec.set(std::string("k").append(std::to_string(i)), i);
  ASSERT_TRUE(rec.as_object().erase("k10"));
  rec.set("k10", -1);
  EXPECT_EQ(rec.at("k10").as_int(), -1);
  EXPECT_EQ(rec.at("k99").as_int(), 99);
  EXPECT_EQ(rec.as_object().keys().back(), "k10");
  EXPECT_FALSE(rec.contains("k100"));
}

TEST(Value, ReferencesSurviveLaterInsertions) {
  Value rec = Value::object({{"b", Value::object({{"x", 1}})}});
  // The reference b is held while 200 further keys are inserted, so entry storage must not
  // relocate existing values; afterwards b still reads x as 1.
  Value& b = rec["b"];
  for (int i = 0; i < 200; ++i) rec.set(std::string("k").append(std::to_string(i)), i);
  EXPECT_EQ(b.at("x").as_int(), 1);
  rec["a"] = rec["b"];  // the right side is evaluated first; inserting "a" must not move it
  // same_container shows that the assignment made both keys share one object rather than copying
  // it.
  EXPECT_TRUE(rec.at("a").same_container(rec.at("b")));
}

// as_int refuses a float even when its value is whole, and as_number widens an int to double but
// refuses a bool.
TEST(Value, IntegersAndFloatsStayApart) {
  EXPECT_TRUE(Value(12).is_int());
  EXPECT_TRUE(Value(12.0).is_float());
  EXPECT_THROW(Value(12.0).as_int(), TypeError);
  EXPECT_THROW(Value(true).as_number(), TypeError);  // a bool is not a chart number
  EXPECT_DOUBLE_EQ(Value(12).as_number(), 12.0);
}

// A Value holding an object acts as a handle: corridor placed in two records is one object, so a
// set made through low_edge is seen through high_edge.
TEST(Value, ContainersAreSharedUntilCopied) {
  Value corridor = Value::object({{"id", "gap:1"}});
  Value low_edge = Value::object({{"corridor", corridor}});
  Value high_edge = Value::object({{"corridor", corridor}});
  low_edge.at("corridor").set("width_filter", Value::object({{"ok", true}}));
  EXPECT_TRUE(high_edge.at("corridor").contains("width_filter"));

  // shallow_copy gives a new top-level object whose entries still refer to the same nested
  // containers.
  Value shallow = corridor.shallow_copy();
  shallow.set("state", "filled");
  EXPECT_FALSE(corridor.contains("state"));
  shallow.at("width_filter").set("seen", 1);  // items are still shared
  EXPECT_TRUE(corridor.at("width_filter").contains("seen"));

  // deep_copy copies the nested containers too, so changes below the top level stay in the copy.
  Value deep = corridor.deep_copy();
  deep.at("width_filter").set("deep_only", 1);
  EXPECT_FALSE(corridor.at("width_filter").contains("deep_only"));
}

// These checks pin the exact messages: KeyError's text is the quoted key, and TypeError's names
// the expected and the actual type.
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
  Value list = Value::list({7});
  // An index past the end (1 on a one-element list) or a negative index is a KeyError, and at on a
  // non-container is a TypeError.
  EXPECT_THROW(list.at(1), KeyError);
  EXPECT_EQ(list[0].as_int(), 7);
  EXPECT_THROW(list[-1], KeyError);
  Value number = 3;
  EXPECT_THROW(number.at("x"), TypeError);
}

TEST(Value, Truthiness) {
  // Null, false, zero of either sign, the empty text and empty containers are false; NaN, a
  // one-space text and containers holding only a null are true.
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
  // type_name labels the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.type_name();
}

// Objects compare by key set regardless of order, and an int equals a float of the same value, so
// 10 equals 10.0.
TEST(Value, DeepEqualityIgnoresKeyOrderAndComparesNumbersByValue) {
  Value a = Value::object({{"price", 10}, {"zone", Value::object({{"low", 9.5}, {"high", 10.5}})}});
  Value b = Value::object({{"zone", Value::object({{"high", 10.5}, {"low", 9.5}})}, {"price", 10.0}});
  EXPECT_EQ(a, b);
  b.at("zone").set("high", 10.50000001);
  EXPECT_NE(a, b);
  // A bool never equals an int, and NaN is unequal to itself. The two large literals differ by one
  // but would collapse into one number if both became doubles, so the comparison must not convert
  // the int.
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));  // no rounding through double
  // Lists compare position by position, and an object with an extra key is unequal.
  EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
  EXPECT_NE(Value::object({{"a", 1}}), Value::object({{"a", 1}, {"b", 2}}));
}

// References into a value cannot be taken from a temporary: `for (x : f().as_list())` would read
// a list its only holder has already released.
template <class V>
concept TemporaryAccess = requires(V v) {
  // Each clause asks whether an accessor can be called on an rvalue Value. The static_asserts
  // below require that none compiles, so these accessors must be deleted or lvalue-qualified for
  // rvalues.
  std::move(v).as_list();
} || requires(V v) { std::move(v).as_object(); } || requires(V v) { std::move(v).at("k"); } ||
    requires(V v) { std::move(v).at(std::size_t{0}); } || requires(V v) { std::move(v)["k"]; } ||
    requires(V v) { std::move(v)[0]; } || requires(V v) { std::move(v).find("k"); };
static_assert(!TemporaryAccess<Value>);
static_assert(!TemporaryAccess<const Value>);
// The same accessors must still compile on an lvalue, so the restriction covers temporaries only.
static_assert(requires(Value& v) { v.as_list(); v.at("k"); v["k"]; v[0]; v.find("k"); });

// A text above the inline limit is stored once and shared, so both copies return the same data
// pointer. Shorter texts, including the empty one and one with an embedded NUL, must round-trip
// with their exact size.
TEST(Value, TextsAreInlineOrSharedAndKeysReadAsText) {
  const std::string longer = "a text longer than fifteen bytes";
  Value shared = longer;
  Value copy = shared;
  EXPECT_EQ(copy.as_string().data(), shared.as_string().data());  // one immutable text
  EXPECT_EQ(copy.as_string(), longer);
  for (const std::string& text : {std::string(), std::string("fifteen bytes!!"), std::string("a\0b", 3)}) {
    Value v = text;
    EXPECT_EQ(v.as_string(), text);
    EXPECT_EQ(v.size(), text.size());
  }
  EXPECT_EQ(Value("sixteen bytes!!!").as_string(), "sixteen bytes!!!");

  // Keys around the inline limit, and keys that differ only by a trailing NUL byte.
  Value rec = Value::object();
  // "a" and "a" followed by a NUL must stay distinct keys, so key comparison uses the length, not
  // a terminating zero. The fifteen- and sixteen-byte keys sit on either side of the inline limit.
  const std::vector<std::string> keys = {"a", std::string("a\0", 2), "fifteen bytes!!", "sixteen bytes!!!",
                                         "", longer};
  for (std::size_t i = 0; i < keys.size(); ++i) rec.set(keys[i], static_cast<int>(i));
  ASSERT_EQ(rec.size(), keys.size());
  std::size_t i = 0;
  // Iteration yields keys in insertion order; each key compares equal to std::string and
  // string_view and converts to std::string.
  for (auto& [key, value] : rec.as_object()) {
    EXPECT_EQ(key, keys[i]);
    EXPECT_EQ(key, std::string_view(keys[i]));
    EXPECT_EQ(std::string(key), keys[i]);
    EXPECT_EQ(value.as_int(), static_cast<int>(i));
    value = -value.as_int();  // the value part of an entry is writable
    ++i;
  }
  // The negated values read back through at confirm that the writes made during iteration reached
  // the stored entries.
  for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(rec.at(keys[k]).as_int(), -static_cast<int>(k));
  // A key with two trailing NULs is absent even though both its prefixes are present.
  EXPECT_FALSE(rec.contains(std::string("a\0\0", 3)));
  EXPECT_TRUE(rec.as_object().begin()->first == "a");
}

// Objects against a plain model: inserts, reassignments, erases and lookups of short and long keys
// through inline entries, chunks and the index keep order and content.
TEST(Value, ObjectsBehaveAsAnOrderedMapUnderRandomEdits) {
  // The fixed seed 7 makes every run replay the same edit sequence.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    Value obj = Value::object();
    std::vector<std::pair<std::string, int>> model;
    // key_space ranges from 1 to 120, so some rounds reuse a few keys heavily while others mostly
    // insert fresh ones.
    const int key_space = 1 + static_cast<int>(rng() % 120);
    for (int step = 0; step < 400; ++step) {
      const int k = static_cast<int>(rng() % key_space);
      // Every third key number gets a prefix longer than fifteen bytes, mixing long and short keys
      // in one object.
      std::string key = k % 3 == 0 ? "a_long_key_beyond_fifteen_bytes_" : "k";
      key += std::to_string(k);
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      // Cases 0 and 1 both set, so inserts and reassignments happen twice as often as erases or
      // lookups.
      switch (rng() % 4) {
        case 0:
        case 1:
          obj.set(key, step);
          if (it == model.end()) model.emplace_back(key, step);
          else it->second = step;
          break;
        case 2:
          // erase reports whether the key was present, and this must match the model.
          EXPECT_EQ(obj.as_object().erase(key), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
        default:
          if (it == model.end()) EXPECT_EQ(obj.find(key), nullptr);
          else EXPECT_EQ(obj.at(key).as_int(), it->second);
      }
    }
    // After 400 steps the object must list the model's keys in the model's order, each with the
    // model's value.
    ASSERT_EQ(obj.size(), model.size());
    std::size_t i = 0;
    for (const auto& [key, value] : obj.as_object()) {
      EXPECT_EQ(key, model[i].first);
      EXPECT_EQ(value.as_int(), model[i].second);
      ++i;
    }
    // deep_copy must preserve both the content and the key order.
    Value copy = obj.deep_copy();
    EXPECT_EQ(copy, obj);
    EXPECT_EQ(copy.as_object().keys(), obj.as_object().keys());
  }
}

TEST(Value, ObjectAssignmentAndMovesKeepSharing) {
  // Moving the entries out of a shared object empties it for every holder, which stay one object.
  Value v = Value::object({{"a", 1}});
  Value w = v;
  // Moving out of as_object() empties the shared object in place: w then sees no entries, and v
  // and w remain one container that v.set fills again.
  Object taken = std::move(v.as_object());
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(w.as_object().empty());
  v.set("b", 2);
  EXPECT_TRUE(w.contains("b"));
  EXPECT_TRUE(v.same_container(w));

  // Assigning an object from one nested inside it.
  Value outer = Value::object({{"inner", Value::object({{"x", 1}})}, {"y", 2}});
  Value holder = outer;
  // The source object lives inside the destination, so it must be read before outer's old entries,
  // which hold it, are replaced.
  outer.as_object() = outer.at("inner").as_object();
  EXPECT_EQ(holder, Value::object({{"x", 1}}));

  // Assigning a value from one nested inside it.
  Value list = Value::list({Value::list({Value::object({{"deep", "a text longer than fifteen"}})})});
  // Each assignment replaces list with its own first element, so that element must be taken before
  // the old outer list is dropped; after two steps list is the inner object.
  list = list[0];
  list = list[0];
  EXPECT_EQ(list.at("deep").as_string(), "a text longer than fifteen");

  // A temporary's set chains by value.
  const Value built = Value::object().set("a", 1).set("b", 2);
  EXPECT_EQ(built.as_object().keys(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv
