/*
 * Exercises the availability rules on hand-built DrawWork values and checks the exact sentences,
 * including which rule's text survives when several apply. The last test checks tick-grid
 * matching, and the label and keys that present_level adds to a level.
 */
#include "worker/runs/availability.h"

#include <gtest/gtest.h>

#include "worker/core/json.h"
#include "worker/runs/draw_test_support.h"
#include "worker/runs/level_presentation.h"

namespace qv {
namespace {

// Builds a Draw with the given kinds enabled at time `now`, on an extended session marked as
// premarket-supported.
DrawWork work_with(std::initializer_list<const char*> kinds, double now) {
  DrawWork work;
  for (const char* kind : kinds) work.enabled.insert(kind);
  work.now = now;
  work.session = Value::object({{"session", "extended"}, {"premarket_supported", true}});
  return work;
}

// Returns no sources for any level, so has_label_source is always false in these tests.
Value no_sources(const Value&) { return Value::list(); }

TEST(Availability, OpeningRangesWaitOrSayNoTrades) {
  // At 09:40 ET the 5-minute range is complete but the 15-minute one is not.
  DrawWork work = work_with({"or5_high", "or15_high"}, testing::ny_time(2026, 12, 15, 9, 40));
  work.today_session = Value::object({{"status", "ok"}, {"levels", Value::list()}});
  reason_opening_ranges(work, Value::list());
  EXPECT_EQ(work.availability.at("or5_high"),
            Value("No completed regular-session trades in the opening range."));
  EXPECT_EQ(work.availability.at("or15_high"), Value("Waiting for 09:45 ET."));
  // Session reasons fill only kinds without an entry: the waiting text stays.
  work.today_session.set("status", "no_trades");
  reason_session_readers(work, Value::list());
  EXPECT_EQ(work.availability.at("or15_high"), Value("Waiting for 09:45 ET."));
}

TEST(Availability, IntradayReadersNameTheirSession) {
  DrawWork work = work_with({"support_zone", "ascending_support", "descending_resistance"}, 0);
  // The support reader is historical, so its sentence names 11/05. The rising trendline reader has
  // no historical flag and names today's session.
  work.support = Value::object(
      {{"status", "no_trades"}, {"levels", Value::list()}, {"historical", true}, {"date", "2025-11-05"}});
  work.ascending = Value::object({{"status", "no_pattern"}, {"levels", Value::list()}});
  work.descending = Value::object({{"status", "unsupported"}, {"levels", Value::list()}});
  reason_intraday_readers(work);
  EXPECT_EQ(json_document(work.availability),
            json_document(Value::object(
                {{"support_zone",
                  "No completed one-minute extended-hours candles were found for the 11/05 "
                  "session."},
                 {"ascending_support",
                  "No nearby rising support trendline line had two independent, active pullbacks "
                  "with higher lows and a valid intervening fit in today’s session."},
                 {"descending_resistance",
                  "Falling resistance trendline currently supports US stocks and depositary "
                  "receipts with New York extended-hours data."}})));
}

TEST(Availability, ShortHistoryWinsOverTheCorridorAndPriorRoleReasons) {
  DrawWork work = work_with({"window", "gap", "former_support"}, 0);
  // One bar is below the two that the short-history rule needs.
  work.daily = Value::list({Value::object({{"time", 1}})});  // one bar
  reason_short_history(work);
  // Run after reason_short_history, so these rules find the entries already set and keep them.
  reason_corridors(work, no_sources);
  reason_prior_roles(work, no_sources);
  for (const char* kind : {"window", "gap", "former_support"})
    EXPECT_EQ(work.availability.at(kind), Value("Insufficient completed daily history.")) << kind;
}

TEST(Availability, PriorRolesTellMissingAreasFromOutrankedOnes) {
  DrawWork work = work_with({"former_support", "former_resistance"}, 0);
  // Two daily bars let the rule run. Only former_support has an area, so it gets the outranked
  // sentence and former_resistance gets the none-found one.
  work.daily = Value::list({Value::object(), Value::object()});
  work.areas = Value::list({Value::object({{"kind", "former_support"}})});
  reason_prior_roles(work, no_sources);
  EXPECT_EQ(work.availability.at("former_support"),
            Value("Qualifying areas ranked below the quorvane selected for this Draw."));
  EXPECT_EQ(work.availability.at("former_resistance"),
            Value("No daily area in the loaded history has a confirmed break above resistance "
                  "still in effect."));
  // Without daily bars the rule adds nothing.
  DrawWork empty = work_with({"former_support"}, 0);
  reason_prior_roles(empty, no_sources);
  EXPECT_TRUE(empty.availability.empty());
}

TEST(Availability, UnsupportedSessionReasons) {
  DrawWork work = work_with({"previous_high", "event_high", "broken_trendlines"}, 0);
  // The reference kinds come from the caller, here only previous_high.
  reason_unsupported_references(work, {"previous_high"});
  reason_unsupported_events(work);
  // Neither trendline direction is enabled, so broken_trendlines gets its sentence.
  reason_broken_trendlines(work);
  EXPECT_EQ(work.availability.at("previous_high"),
            Value("Regular-session references currently support US stocks and depositary "
                  "receipts in New York time."));
  EXPECT_EQ(work.availability.at("event_high"),
            Value("Historical events currently support US stocks and depositary receipts with "
                  "New York sessions."));
  EXPECT_EQ(work.availability.at("broken_trendlines"),
            Value("Enable a 5m trendline direction to include its broken rays."));
}

TEST(Presentation, TickGridAndSuffixes) {
  struct GridCase {
    double price, tick;
    bool on;
  };
  // A price 5e-11 off the 0.01 grid still counts as on it, while one 1e-9 off does not. 12.345
  // sits halfway between two ticks.
  for (const GridCase& c : {GridCase{12.34, 0.01, true}, GridCase{12.345, 0.01, false},
                            GridCase{12.34 + 5e-11, 0.01, true}, GridCase{12.34 + 1e-9, 0.01, false}, GridCase{100.25, 0.25, true},
                            GridCase{100.3, 0.25, false}}) {
    SCOPED_TRACE(std::to_string(c.price));
    EXPECT_EQ(on_tick_grid(c.price, c.tick), c.on);
  }

  // The time of 11:07 ET becomes the label's as-of part and the level's as_of value.
  DrawWork work = work_with({"day_high"}, testing::ny_time(2026, 12, 15, 11, 7));
  work.reference = Value::object({{"price", 12.0}, {"tick_size", 0.01}});
  DrawFinders finders = default_draw_finders();
  finders.label_sources = [](const Value& level) {
    return Value::list({Value::object({{"kind", level.at("kind")},
                                       {"text", "HOD"},
                                       {"price", level.at("price")},
                                       {"time", level.at("time")}})});
  };
  finders.drawing_label = [](const Value&, double) { return std::string("HOD"); };
  // 12.345 is off the 0.01 grid, and the expected label shows it with three decimals.
  Value level = Value::object({{"price", 12.345}, {"time", 1}, {"kind", "day_high"}});
  present_level(level, work, finders);
  EXPECT_EQ(level.at("label"), Value("HOD · $12.345 · as of 11:07 ET"));
  EXPECT_EQ(level.at("as_of"), Value(work.now));
  std::vector<std::string> keys;
  for (auto& [key, value] : level.as_object()) keys.emplace_back(std::string_view(key));
  // The level starts with price, time and kind, so keys 3 to 5 are the ones present_level adds, in
  // order, with explanation added last.
  EXPECT_EQ(keys[3], "label_sources");
  EXPECT_EQ(keys[4], "label");
  EXPECT_EQ(keys[5], "as_of");
  EXPECT_EQ(keys.back(), "explanation");

}

}  // namespace
}  // namespace qv
