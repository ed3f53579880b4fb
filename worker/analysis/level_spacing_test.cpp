/*
 * Checks spaced_levels against worked records, comparing keys, values and key order as JSON text
 * and checking sharing of nested records with same_container. Covered are premarket leadership,
 * promotion of the kind to gap or window, corridor and event deduplication, re-merging of merged
 * reaction areas and exact-price grouping. Further cases check that price_groups,
 * merge_price_group and merged_strength agree with spaced_levels, and that malformed input fails
 * the whole call while a lone unknown kind passes.
 */
#include "worker/analysis/level_spacing.h"

#include <gtest/gtest.h>

#include <string>

#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

// Element `i` of a list that a call returned, valid until the end of the full expression (records
// are read through references, never through a temporary Value).
const Value& item(const Value& list, std::size_t i) { return list.as_list().at(i); }

using testing_support::failure_of;

Value parse(std::string_view text) { return parse_json(text); }

// Compares key by key and in key order (the JSON text keeps both), ints apart from floats.
void expect_record(const Value& actual, std::string_view expected) {
  EXPECT_EQ(json_line(actual), json_line(parse(expected)));
}

// A full reaction-area level: all twelve area keys plus description and selection. Those two are
// not area keys, so they appear only in the merged copy and never inside an area.
const char* kSupportArea = R"({"price":10.5,"kind":"support","time":1000,"origin":"support",
  "description":"Daily support","zone":{"low":10.4,"high":10.6},"state":"intact",
  "confirmed_role":"support","strength":3.5,"source_prices":[10.5],"history":[],
  "independent_tests":2,"volume_ratio":1.2,"retest":null,"selection":"x"})";

TEST(SpacedLevels, SupportAreaAndPriorCloseAtOnePrice) {
  const Value close = parse(R"({"price":10.5,"kind":"previous_close","time":900,"session":"regular"})");
  const Value area = parse(kSupportArea);
  const Value input = Value::list({close, area});
  const std::string before = json_line(input);

  const Value out = spaced_levels(input);
  ASSERT_EQ(out.size(), 1u);
  expect_record(out[0], R"({"price":10.5,"kind":"previous_close","time":900,"session":"regular",
    "label_sources":[{"kind":"previous_close","text":"PDC","price":10.5,"time":900},
                     {"kind":"support","text":"Support","price":10.5,"time":1000}],
    "reaction_areas":[{"origin":"support","zone":{"low":10.4,"high":10.6},"state":"intact",
      "confirmed_role":"support","strength":3.5,"source_prices":[10.5],"history":[],
      "independent_tests":2,"volume_ratio":1.2,"time":1000,"price":10.5,"retest":null}],
    "strength":3.5,"label":"Support / PDC"})");
  EXPECT_EQ(json_line(input), before) << "inputs are not changed";
  // The area holds the member's own zone record.
  EXPECT_TRUE(out[0].at("reaction_areas")[0].at("zone").same_container(area.at("zone")));
}

// The premarket high comes after the gap in the input yet leads its price, so the merged record is
// its copy with kind unchanged. The lone close at 12.1 sorts first and gets no label_sources or
// label.
TEST(SpacedLevels, PremarketMembersLeadTheirPrice) {
  const Value corridor = parse(R"({"id":"gap:7","low":12.4,"high":13.1,"state":"unfilled"})");
  Value gap = parse(R"({"price":12.4,"kind":"gap","time":5,"description":"Gap fill"})");
  gap.set("corridor", corridor);
  const Value pmh = parse(R"({"price":12.4,"kind":"premarket_high","time":9})");
  const Value close = parse(R"({"price":12.1,"kind":"previous_close","time":3})");

  const Value out = spaced_levels(Value::list({gap, pmh, close}));
  ASSERT_EQ(out.size(), 2u);
  expect_record(out[0], R"({"price":12.1,"kind":"previous_close","time":3})");
  expect_record(out[1], R"({"price":12.4,"kind":"premarket_high","time":9,
    "label_sources":[{"kind":"premarket_high","text":"PMH","price":12.4,"time":9},
                     {"kind":"gap","text":"Gap fill","price":12.4,"time":5}],
    "corridors":[{"id":"gap:7","low":12.4,"high":13.1,"state":"unfilled"}],
    "label":"PMH / Daily gap"})");
  // The merged corridor entry is the gap's own record.
  EXPECT_TRUE(out[1].at("corridors")[0].same_container(corridor));

  // A premarket low keeps its kind whatever the input order; a gap edge never takes it over.
  const Value pml = parse(R"({"price":12.4,"kind":"premarket_low","time":9})");
  // price_groups moves the premarket low to the front in both orders, and a premarket leader skips
  // the gap promotion.
  EXPECT_EQ(item(spaced_levels(Value::list({gap, pml})), 0).at("kind"), Value("premarket_low"));
  EXPECT_EQ(item(spaced_levels(Value::list({pml, gap})), 0).at("kind"), Value("premarket_low"));
}

// b (gap:1 unfilled), a (window:9) and c (gap:1 partial) reduce to c's record at b's place, then
// a's corridor. b leads, so time is 2, and a gap member makes the kind gap. No member has a label,
// so the joined label is the two kinds' catalog names in catalog order.
TEST(SpacedLevels, CorridorsKeptOncePerIdAndSharedWithTheirEdges) {
  const Value first = parse(R"({"id":"gap:1","low":20,"high":21,"state":"unfilled"})");
  const Value window_corridor = parse(R"({"id":"window:9","low":19,"high":20})");
  const Value second = parse(R"({"id":"gap:1","low":20,"high":21,"state":"partial"})");
  Value a = parse(R"({"price":20,"kind":"window","time":1,"display_text":"Red candle range · upper edge"})");
  a.set("corridor", window_corridor);
  Value b = parse(R"({"price":20.0,"kind":"gap","time":2,"display_text":"Daily gap · lower edge"})");
  b.set("corridor", first);
  Value c = parse(R"({"price":20,"kind":"gap","time":3,"display_text":"Daily gap · lower edge"})");
  c.set("corridor", second);

  const Value out = spaced_levels(Value::list({b, a, c}));
  ASSERT_EQ(out.size(), 1u) << "100 and 100.0 are one price";
  const Value& merged = out[0];
  EXPECT_EQ(merged.at("kind"), Value("gap"));
  EXPECT_EQ(merged.at("time"), Value(2)) << "a copy of the first member";
  const Value& corridors = merged.at("corridors");
  ASSERT_EQ(corridors.size(), 2u);
  EXPECT_TRUE(corridors[0].same_container(second)) << "the first id's place, the last record";
  EXPECT_TRUE(corridors[1].same_container(window_corridor));
  EXPECT_EQ(merged.at("label"), Value("Daily gap / Red candle range"));

  // Keys the analysis adds to a corridor later show through every holder.
  Value added = merged.at("corridors")[1];
  added.set("width_filter", Value::object({{"eligible", true}}));
  added.set("state", "partial_today");
  EXPECT_EQ(a.at("corridor").at("state"), Value("partial_today"));
  EXPECT_TRUE(a.at("corridor").contains("width_filter"));
  Value first_holder = merged.at("corridor");  // the first member's own corridor record
  first_holder.set("historical_evidence", Value::object({{"independent_tests", 1}}));
  EXPECT_TRUE(b.at("corridor").contains("historical_evidence"));

  // A window edge then a gap edge: the window's copy with kind gap, the window corridor first.
  const Value wg = item(spaced_levels(Value::list({a, b})), 0);
  EXPECT_EQ(wg.at("kind"), Value("gap"));
  EXPECT_EQ(wg.at("display_text"), Value("Red candle range · upper edge"));
  EXPECT_TRUE(wg.at("corridors")[0].same_container(window_corridor));
  // A window edge with a support area: window.
  Value area = parse(kSupportArea);
  // Moved to price 20 so it joins the window's group. The area leads and no member is a gap, so
  // the window member sets the kind.
  area.set("price", 20);
  EXPECT_EQ(item(spaced_levels(Value::list({area, a})), 0).at("kind"), Value("window"));
}

// The former_support's own time 333 enters prior_times before its map is read, so the map's 111
// loses, and previous_low 222 comes from that map. The later previous_low level's 444 is unused
// because only broken kinds add their own time.
TEST(SpacedLevels, PriorTimesFirstTimeOfEachKindWins) {
  const Value prior = parse(R"({"price":7.5,"kind":"former_support","time":333,
    "zone":{"low":7.4,"high":7.6},"prior_times":{"former_support":111,"previous_low":222}})");
  const Value low = parse(R"({"price":7.5,"kind":"previous_low","time":444})");

  const Value out = spaced_levels(Value::list({prior, low}));
  ASSERT_EQ(out.size(), 1u);
  expect_record(out[0], R"({"price":7.5,"kind":"former_support","time":333,
    "zone":{"low":7.4,"high":7.6},"prior_times":{"former_support":333,"previous_low":222},
    "label_sources":[{"kind":"former_support","text":"Broken support","price":7.5,"time":333,
                      "zone":{"low":7.4,"high":7.6}},
                     {"kind":"previous_low","text":"PDL","price":7.5,"time":444}],
    "label":"Broken support / PDL"})");
  // The broken support's source holds the level's own zone record.
  EXPECT_TRUE(out[0].at("label_sources")[0].at("zone").same_container(prior.at("zone")));
  // Changing the input's zone record shows in the merged source.
  Value zone = prior.at("zone");
  zone.set("state", "retested");
  EXPECT_EQ(out[0].at("label_sources")[0].at("zone").at("state"), Value("retested"));

  // A lone broken support still gets its prior time, but no sources and no new label.
  expect_record(item(spaced_levels(Value::list({parse(R"({"price":1,"kind":"former_resistance","time":5,"label":"x"})")})), 0),
                R"({"price":1,"kind":"former_resistance","time":5,"label":"x",
                    "prior_times":{"former_resistance":5}})");
}

// `both` carries a non-empty events list, so its own event e0 never becomes an entry. `single` has
// no list, so its entry is built in the first pass from its event plus kind event_close, price 30
// and time 60. The first of both's carried entries equals it and is dropped; the second is added.
TEST(SpacedLevels, EventEntries) {
  const Value e0 = parse(R"({"date":"2024-01-02","score":3})");
  const Value carried = parse(R"([{"date":"2024-01-05","score":1,"kind":"event_close","price":30,"time":60},
                                  {"date":"2024-01-03","score":2,"kind":"event_high","price":30,"time":50}])");
  Value both = parse(R"({"price":30,"kind":"event_high","time":50})");
  both.set("event", e0);
  both.set("events", carried);
  Value single = parse(R"({"price":30,"kind":"event_close","time":60})");
  single.set("event", parse(R"({"date":"2024-01-05","score":1})"));

  const Value out = spaced_levels(Value::list({both, single}));
  ASSERT_EQ(out.size(), 1u);
  // The member with a non-empty `events` adds only those entries, minus one equal to the other
  // member's first-pass entry.
  EXPECT_EQ(json_line(out[0].at("events")),
            json_line(parse(R"([{"date":"2024-01-05","score":1,"kind":"event_close","price":30,"time":60},
                                {"date":"2024-01-03","score":2,"kind":"event_high","price":30,"time":50}])")));
  // Order follows the catalog, not the members.
  EXPECT_EQ(out[0].at("label"), Value("High-volume day close / High-volume day high"));

  // An event record that already has `price` keeps its place and takes the member's value; the
  // record itself is not changed.
  Value priced = parse(R"({"price":31,"kind":"event_close","time":70})");
  priced.set("event", parse(R"({"price":99,"score":4})"));
  const Value lone = item(spaced_levels(Value::list({priced})), 0);
  EXPECT_EQ(json_line(lone.at("events")),
            json_line(parse(R"([{"price":31,"score":4,"kind":"event_close","time":70}])")));
  EXPECT_EQ(priced.at("event").at("price"), Value(99));
  // The merged level is a shallow copy of the member, so its `event` key holds the same record.
  EXPECT_TRUE(lone.at("event").same_container(priced.at("event")));

  // Left as the rules state: two equal event levels give two equal entries.
  const Value twice = item(spaced_levels(Value::list({priced, priced.shallow_copy()})), 0);
  ASSERT_EQ(twice.at("events").size(), 2u);
  EXPECT_EQ(twice.at("events")[0], twice.at("events")[1]);
}

// Re-merging: the Draw merges the analysis output again, and the analysis's top-up merges a level
// with its own copy. A merged reaction area carries its areas over unchanged.
TEST(SpacedLevels, RemergedReactionAreasAreCarriedOver) {
  const Value weak = parse(kSupportArea);
  Value strong = parse(R"({"price":10.5,"kind":"support","time":2000,"origin":"support",
    "zone":{"low":10.45,"high":10.7},"strength":6,"retest":{"time":2100}})");
  // weak and strong are area levels without carried lists, so each yields one built area. strength
  // is the larger value, 6, while the other keys stay weak's since weak leads.
  const Value once = item(spaced_levels(Value::list({weak, strong})), 0);
  const Value areas = once.at("reaction_areas");
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(once.at("strength"), Value(6));
  EXPECT_EQ(once.at("zone"), weak.at("zone")) << "the leading member's own area keys remain";

  const Value close = parse(R"({"price":10.5,"kind":"previous_close","time":900})");
  struct Case {
    const char* name;
    Value input;
  };
  // In every case `once` has origin and a non-empty carried list, so its two areas are taken as
  // they are. The close adds none, and second copies only match the first pass and are skipped.
  const Case cases[] = {
      {"alone", Value::list({once})},
      {"with its own copy", Value::list({once, once.shallow_copy()})},
      {"with a prior close first", Value::list({close, once})},
      {"merged twice over", Value::list({item(spaced_levels(Value::list({once})), 0), once})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value again = item(spaced_levels(c.input), 0);
    EXPECT_EQ(json_line(again.at("reaction_areas")), json_line(areas))
        << "no area built from the first zone with the maximum strength, none listed twice";
    EXPECT_EQ(again.at("strength"), Value(6));
  }

  // Members without `origin` keep the plain carry-over, repeats included.
  const Value led_by_close = item(spaced_levels(Value::list({close, weak})), 0);
  ASSERT_FALSE(led_by_close.contains("origin"));
  const Value doubled = item(spaced_levels(Value::list({led_by_close, led_by_close.shallow_copy()})), 0);
  ASSERT_EQ(doubled.at("reaction_areas").size(), 2u);
  EXPECT_EQ(doubled.at("reaction_areas")[0], doubled.at("reaction_areas")[1]);
}

TEST(SpacedLevels, GroupingOrderAndLoneLevels) {
  // Empty input gives an empty list.
  EXPECT_EQ(spaced_levels(Value::list()).size(), 0u);

  // 101.2500001 and 101.25 are different doubles and form two groups; the output follows price,
  // not input order.
  const Value out = spaced_levels(parse(R"([
    {"price":101.2500001,"kind":"round_number","time":1},
    {"price":101.25,"kind":"previous_high","time":2},
    {"price":99,"kind":"day_low","time":3}])"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("price"), Value(99));
  EXPECT_EQ(out[1].at("price"), Value(101.25));
  EXPECT_EQ(out[2].at("price"), Value(101.2500001));
  // A lone level gains no merge keys at all.
  expect_record(out[1], R"({"price":101.25,"kind":"previous_high","time":2})");

  // A lone reaction area: `strength` keeps its place and its value.
  const Value area = item(spaced_levels(Value::list({parse(kSupportArea)})), 0);
  EXPECT_EQ(area.as_object().keys(), (std::vector<std::string>{
      "price", "kind", "time", "origin", "description", "zone", "state", "confirmed_role",
      "strength", "source_prices", "history", "independent_tests", "volume_ratio", "retest",
      "selection", "reaction_areas"}));
  EXPECT_EQ(area.at("strength"), Value(3.5));

  // The opening-gap comparison of the first member with `comparison_time`.
  const Value gap = item(spaced_levels(parse(R"([
    {"price":5,"kind":"round_number","time":1},
    {"price":5,"kind":"opening_gap","time":2,"comparison_time":3,"description":"Gap up",
     "prior_close":4.5,"percent":0.11,"change":0.5}])")), 0);
  expect_record(gap.at("gap_comparison"), R"({"comparison_time":3,"description":"Gap up","price":5,
    "prior_close":4.5,"percent":0.11,"change":0.5})");
  EXPECT_EQ(gap.at("label"), Value("Opening gap / Psychological level"));
}

// The inputs cover a fresh merge and a merged level both leading and following a close with its
// own strength 2. They also cover a doubled non-area carrier, lone levels, two prices, and a level
// with no strength at all.
TEST(SpacedLevels, GroupsMergeAndStrengthAgreeWithSpacedLevels) {
  const Value weak = parse(kSupportArea);
  Value strong = parse(R"({"price":10.5,"kind":"support","time":2000,"origin":"support",
    "zone":{"low":10.45,"high":10.7},"strength":6})");
  const Value once = item(spaced_levels(Value::list({weak, strong})), 0);
  const Value close = parse(R"({"price":10.5,"kind":"previous_close","time":900,"strength":2})");
  const Value led = item(spaced_levels(Value::list({close, weak})), 0);
  const Value other = parse(R"({"price":11,"kind":"resistance","time":3,"strength":1.5})");
  const Value inputs[] = {
      Value::list({weak, strong, close, other}), Value::list({once, close}), Value::list({close, once}),
      Value::list({led, led.shallow_copy(), strong}), Value::list({close}), Value::list({other, close}),
      Value::list({parse(R"({"price":1,"kind":"support","time":1})")}),
  };
  for (const Value& input : inputs) {
    SCOPED_TRACE(json_line(input));
    const Value merged = spaced_levels(input);
    const std::vector<PriceGroup> groups = price_groups(input);
    ASSERT_EQ(groups.size(), merged.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(json_line(merge_price_group(groups[i])), json_line(merged[i]));
      const std::optional<Value> strength = merged_strength(groups[i]);
      const Value* expected = merged[i].find("strength");
      // merged_strength must be nullopt exactly when the merged level has no strength key.
      ASSERT_EQ(strength.has_value(), expected != nullptr);
      if (expected != nullptr) {
        EXPECT_EQ(strength->as_number(), expected->as_number());
      }
    }
  }
}

// Each case lacks something a rule reads. These are price or kind in price_groups, time for a
// broken level's prior_times, strength for an area's maximum and id for corridor reduction. The
// rest are a catalog name in joined_label and a list where the second event pass reads a null
// `events`.
TEST(SpacedLevels, MalformedMembersFailTheWholeCall) {
  struct Case {
    const char* name;
    const char* levels;
  };
  const Case cases[] = {
      {"no price", R"([{"kind":"support"}])"},
      {"no kind", R"([{"price":1}])"},
      {"broken prior without time", R"([{"price":1,"kind":"former_support"}])"},
      {"area without strength", R"([{"price":1,"kind":"support","origin":"support","time":1}])"},
      {"corridor without id", R"([{"price":1,"kind":"gap","time":1,"corridor":{}}])"},
      {"unknown kind in a group", R"([{"price":1,"kind":"nope","time":1},{"price":1,"kind":"support","time":1}])"},
      {"null events in the second pass", R"([{"price":1,"kind":"event_high","time":1,"events":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(failure_of([&] { spaced_levels(parse(c.levels)); }), "<no failure>");
  }
  // A lone level of a kind outside the catalog is fine.
  EXPECT_EQ(spaced_levels(parse(R"([{"price":1,"kind":"failed_rally","time":1}])")).size(), 1u);
}

}  // namespace
}  // namespace qv
