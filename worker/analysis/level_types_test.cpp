/*
 * Tests pin the contents of the structure and daily kind sets, that the prior daily titles come
 * from the catalog, and how selected_types accepts or refuses selections. Requests go through both
 * the Value overload and the vector and KindSet overloads. Refusals are compared as the text that
 * failure_of reports for the thrown ValueError.
 */
#include "worker/analysis/level_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;

TEST(LevelTypes, PrefixAndPriorDailyTitlesComeFromTheCatalog) {
  EXPECT_EQ(PREFIX, "[Quorvane] ");
  const Value& names = PRIOR_DAILY_NAMES();
  // Asserts the key order as inserted, former_support first, not just the set of keys.
  ASSERT_EQ(names.as_object().keys(), (std::vector<std::string>{"former_support", "former_resistance"}));
  EXPECT_EQ(names.at("former_support"), Value("Prior daily support"));
  EXPECT_EQ(names.at("former_resistance"), Value("Prior daily resistance"));
  EXPECT_EQ(names.at("former_support"), CATALOG().at("former_support").at("title"));
}

TEST(LevelTypes, StructureKinds) {
  EXPECT_EQ(STRUCTURE_TYPES, (KindSet{"resistance", "support", "gap", "historical_gap", "window",
                                      "former_support", "former_resistance"}));
  for (const std::string& kind : STRUCTURE_TYPES) EXPECT_TRUE(is_level_type(kind)) << kind;
  EXPECT_EQ(PREMARKET_TYPES, (KindSet{"premarket_high", "premarket_low"}));
}

TEST(LevelTypes, DailyKinds) {
  const KindSet& daily = DAILY_TYPES();
  EXPECT_EQ(daily, (KindSet{"resistance", "support", "gap", "historical_gap", "window",
                            "former_support", "former_resistance", "previous_high", "previous_low",
                            "previous_close", "previous_open", "previous_week_high",
                            "previous_week_low", "prior_afterhours_high", "prior_afterhours_low",
                            "event_close", "event_high", "prior_premarket_high", "opening_gap"}));
  for (const std::string& kind : STRUCTURE_TYPES) EXPECT_EQ(daily.count(kind), 1u) << kind;
  // The premarket kinds stay out of the daily set, while the distinct kind prior_premarket_high is
  // in it.
  for (const std::string& kind : PREMARKET_TYPES) EXPECT_EQ(daily.count(kind), 0u) << kind;

  // A selection of intraday-only kinds must share nothing with the daily set. Adding any single
  // daily kind, here opening_gap or prior_premarket_high, must make any_enabled true.
  const KindSet intraday_only = selected_types(Value::list({"ascending_support", "support_zone", "round_number"}));
  EXPECT_FALSE(any_enabled(intraday_only, daily));
  for (const char* extra : {"opening_gap", "prior_premarket_high"}) {
    KindSet with = intraday_only;
    with.insert(extra);
    EXPECT_TRUE(any_enabled(selected_types(with), daily)) << extra;
  }
}

TEST(SelectedTypes, AcceptsAndRejectsSelections) {
  const std::string refused = "ValueError: Select at least one valid level type";
  struct Case {
    const char* name;
    Value request;
    KindSet expected;  // empty: the request is refused
  };
  // Each refused case checks a distinct reason: an empty list, a misspelling beside a valid kind,
  // a group name, a non-text element, and a trailing blank.
  const Case cases[] = {
      {"one kind named twice", Value::list({"support", "support"}), {"support"}},
      {"order of the request is dropped", Value::list({"window", "gap", "support"}),
       {"gap", "support", "window"}},
      {"empty list", Value::list(), {}},
      {"one misspelled kind rejects the rest", Value::list({"support", "suport"}), {}},
      {"a group name is not a kind", Value::list({"support", "daily"}), {}},
      {"a non-text element", Value::list({"support", 3}), {}},
      {"a kind with a trailing blank", Value::list({"support "}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_EQ(failure_of([&] { selected_types(c.request); }), refused);
    } else {
      EXPECT_EQ(selected_types(c.request), c.expected);
    }
  }
  // The vector and KindSet overloads refuse in the same way as the Value overload, because all of
  // them share one check.
  EXPECT_EQ(failure_of([] { selected_types(std::vector<std::string>{}); }), refused);
  EXPECT_EQ(failure_of([] { selected_types(KindSet{"support", "nope"}); }), refused);
  EXPECT_EQ(selected_types(std::vector<std::string>{"gap", "window"}),
            selected_types(std::vector<std::string>{"window", "gap", "window"}));
}

TEST(SelectedTypes, AbsentSelectionIsEveryKind) {
  const KindSet all = selected_types();
  // The no-argument form returns one entry for each of the 35 LEVEL_TYPES, and a null Value gives
  // the same set.
  EXPECT_EQ(all.size(), 35u);
  for (std::string_view kind : LEVEL_TYPES) EXPECT_EQ(all.count(kind), 1u) << kind;
  EXPECT_EQ(selected_types(Value()), all);
}

}  // namespace
}  // namespace qv
