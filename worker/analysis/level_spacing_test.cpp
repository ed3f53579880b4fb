#include "worker/analysis/level_spacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "worker/analysis/drawing_labels.h"
#include "worker/catalog/level_catalog.h"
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
  EXPECT_TRUE(out[1].at("corridors")[0].same_container(corridor));

  // A premarket low keeps its kind whatever the input order; a gap edge never takes it over.
  const Value pml = parse(R"({"price":12.4,"kind":"premarket_low","time":9})");
  EXPECT_EQ(item(spaced_levels(Value::list({gap, pml})), 0).at("kind"), Value("premarket_low"));
  EXPECT_EQ(item(spaced_levels(Value::list({pml, gap})), 0).at("kind"), Value("premarket_low"));
}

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
  area.set("price", 20);
  EXPECT_EQ(item(spaced_levels(Value::list({area, a})), 0).at("kind"), Value("window"));
}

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
  Value zone = prior.at("zone");
  zone.set("state", "retested");
  EXPECT_EQ(out[0].at("label_sources")[0].at("zone").at("state"), Value("retested"));

  // A lone broken support still gets its prior time, but no sources and no new label.
  expect_record(item(spaced_levels(Value::list({parse(R"({"price":1,"kind":"former_resistance","time":5,"label":"x"})")})), 0),
                R"({"price":1,"kind":"former_resistance","time":5,"label":"x",
                    "prior_times":{"former_resistance":5}})");
}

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
  EXPECT_EQ(out[0].at("label"), Value("High-volume day close / High-volume day high"));

  // An event record that already has `price` keeps its place and takes the member's value; the
  // record itself is not changed.
  Value priced = parse(R"({"price":31,"kind":"event_close","time":70})");
  priced.set("event", parse(R"({"price":99,"score":4})"));
  const Value lone = item(spaced_levels(Value::list({priced})), 0);
  EXPECT_EQ(json_line(lone.at("events")),
            json_line(parse(R"([{"price":31,"score":4,"kind":"event_close","time":70}])")));
  EXPECT_EQ(priced.at("event").at("price"), Value(99));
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
  EXPECT_EQ(spaced_levels(Value::list()).size(), 0u);

  const Value out = spaced_levels(parse(R"([
    {"price":101.2500001,"kind":"round_number","time":1},
    {"price":101.25,"kind":"previous_high","time":2},
    {"price":99,"kind":"day_low","time":3}])"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("price"), Value(99));
  EXPECT_EQ(out[1].at("price"), Value(101.25));
  EXPECT_EQ(out[2].at("price"), Value(101.2500001));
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
      ASSERT_EQ(strength.has_value(), expected != nullptr);
      if (expected != nullptr) {
        EXPECT_EQ(strength->as_number(), expected->as_number());
      }
    }
  }
}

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


// ---- a plain transcription of the merge, compared with spaced_levels ----------------------------

// The merge rules step by step, with the two mended rules: a member with `origin` that already
// carries reaction areas contributes those areas in the first pass, and label parts are matched
// through label_sources.
Value plain_spaced_levels(const Value& levels) {
  const auto premarket = [](const Value& l) {
    const std::string_view k = l.at("kind").as_string();
    return k == "premarket_high" || k == "premarket_low";
  };
  std::vector<Value> ordered;
  for (const Value& l : levels.as_list())
    if (premarket(l)) ordered.push_back(l);
  for (const Value& l : levels.as_list())
    if (!premarket(l)) ordered.push_back(l);
  std::vector<std::vector<Value>> groups;
  for (const Value& l : ordered) {
    bool placed = false;
    for (auto& g : groups)
      if (g[0].at("price").as_number() == l.at("price").as_number()) {
        g.push_back(l);
        placed = true;
        break;
      }
    if (!placed) groups.push_back({l});
  }
  const auto contains = [](const std::vector<Value>& list, const Value& x, std::size_t limit) {
    for (std::size_t i = 0; i < limit && i < list.size(); ++i)
      if (list[i] == x) return true;
    return false;
  };
  std::vector<Value> merged_levels;
  for (const auto& g : groups) {
    Value merged = g[0].shallow_copy();
    if (!premarket(g[0])) {
      bool gap = false, window = false;
      for (const Value& m : g) {
        gap = gap || m.at("kind") == Value("gap");
        window = window || m.at("kind") == Value("window");
      }
      if (gap) merged.set("kind", "gap");
      else if (window) merged.set("kind", "window");
    }
    Value prior = Value::object();
    for (const Value& m : g) {
      const std::string kind(m.at("kind").as_string());
      if ((kind == "former_support" || kind == "former_resistance") && !prior.contains(kind))
        prior.set(kind, m.at("time"));
      if (m.contains("prior_times"))
        for (auto& [k, t] : m.at("prior_times").as_object())
          if (!prior.contains(std::string_view(k))) prior.set(std::string_view(k), t);
    }
    if (!prior.empty()) merged.set("prior_times", prior);
    if (g.size() >= 2) {
      std::vector<Value> sources;
      for (const Value& m : g) {
        const Value own = label_sources(m);
        for (const Value& s : own.as_list())
          if (!contains(sources, s, sources.size())) sources.push_back(s);
      }
      merged.set("label_sources", Value(List(sources)));
    }
    for (const Value& m : g)
      if (m.contains("comparison_time")) {
        Value c = Value::object();
        for (const char* k : {"comparison_time", "description", "price", "prior_close", "percent", "change"})
          c.set(k, m.at(k));
        merged.set("gap_comparison", c);
        break;
      }
    std::vector<Value> areas;
    for (const Value& m : g) {
      if (!m.contains("origin")) continue;
      if (m.contains("reaction_areas") && !m.at("reaction_areas").as_list().empty()) {
        for (const Value& a : m.at("reaction_areas").as_list())
          if (!contains(areas, a, areas.size())) areas.push_back(a);
        continue;
      }
      Value area = Value::object();
      for (const char* k : {"origin", "zone", "state", "confirmed_role", "strength", "source_prices",
                            "history", "independent_tests", "volume_ratio", "time", "price", "retest"})
        if (m.contains(k)) area.set(k, m.at(k));
      if (!contains(areas, area, areas.size())) areas.push_back(area);
    }
    const std::size_t first_areas = areas.size();
    for (const Value& m : g)
      if (m.contains("reaction_areas"))
        for (const Value& a : m.at("reaction_areas").as_list())
          if (!contains(areas, a, first_areas)) areas.push_back(a);
    if (!areas.empty()) {
      Value strength = areas[0].at("strength");
      for (const Value& a : areas)
        if (a.at("strength").as_number() > strength.as_number()) strength = a.at("strength");
      merged.set("reaction_areas", Value(List(areas)));
      merged.set("strength", strength);
    }
    std::vector<Value> corridors;
    for (const Value& m : g) {
      if (m.contains("corridors")) {
        for (const Value& c : m.at("corridors").as_list()) corridors.push_back(c);
      } else if (m.contains("corridor")) {
        corridors.push_back(m.at("corridor"));
      }
    }
    std::vector<Value> unique;
    for (const Value& c : corridors) {
      bool seen = false;
      for (Value& u : unique)
        if (u.at("id") == c.at("id")) {
          u = c;
          seen = true;
        }
      if (!seen) unique.push_back(c);
    }
    if (!unique.empty()) merged.set("corridors", Value(List(unique)));
    std::vector<Value> events;
    for (const Value& m : g) {
      if (!m.contains("event")) continue;
      if (m.contains("events") && !m.at("events").is_null() && !m.at("events").as_list().empty()) continue;
      Value e = m.at("event").shallow_copy();
      e.set("kind", m.at("kind"));
      e.set("price", m.at("price"));
      e.set("time", m.at("time"));
      events.push_back(e);
    }
    const std::size_t first_events = events.size();
    for (const Value& m : g)
      if (m.contains("events"))
        for (const Value& e : m.at("events").as_list())
          if (!contains(events, e, first_events)) events.push_back(e);
    if (!events.empty()) merged.set("events", Value(List(events)));
    if (g.size() >= 2) {
      std::vector<std::string> names;
      for (const Value& m : g) {
        names.emplace_back(LEVEL_NAMES().at(m.at("kind").as_string()).as_string());
        std::string label = m.contains("label") ? std::string(m.at("label").as_string()) : "";
        std::size_t at;
        while ((at = label.find(" / ")) != std::string::npos) {
          names.push_back(label.substr(0, at));
          label = label.substr(at + 3);
        }
        names.push_back(label);
      }
      std::string joined;
      for (auto& [kind, name] : LEVEL_NAMES().as_object()) {
        if (std::find(names.begin(), names.end(), std::string(name.as_string())) == names.end()) continue;
        if (!joined.empty()) joined += " / ";
        joined += std::string(name.as_string());
      }
      merged.set("label", joined);
    }
    merged_levels.push_back(merged);
  }
  std::stable_sort(merged_levels.begin(), merged_levels.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() < b.at("price").as_number();
  });
  return Value(List(merged_levels));
}

// A random level of one of the merge's families, at one of a few prices.
Value random_level(std::mt19937_64& rng, int serial) {
  std::uniform_int_distribution<int> pick(0, 99);
  const char* kinds[] = {"support", "resistance", "former_support", "former_resistance", "gap",
                         "window", "premarket_high", "premarket_low", "previous_close",
                         "event_high", "event_close", "round_number", "opening_gap"};
  const std::string kind = kinds[pick(rng) % 13];
  const Value prices[] = {Value(10), Value(10.0), Value(10.25), Value(10.2500001), Value(11.5)};
  Value level = Value::object({{"price", prices[pick(rng) % 5]}, {"kind", kind}, {"time", 1000 + serial}});
  if (pick(rng) < 30) level.set("prior_times", Value::object({{kinds[pick(rng) % 4], 500 + pick(rng)}}));
  if ((kind == "support" || kind == "resistance" || kind == "former_support") && pick(rng) < 70) {
    level.set("origin", kind == "resistance" ? "resistance" : "support");
    level.set("zone", Value::object({{"low", 9.9}, {"high", 10.3 + pick(rng) % 3 * 0.1}}));
    level.set("strength", pick(rng) % 2 == 0 ? Value(pick(rng) % 5) : Value(0.5 * (pick(rng) % 9)));
    if (pick(rng) < 50) level.set("retest", Value::object({{"time", 1500}}));
  }
  if (kind == "gap" || kind == "window") {
    level.set("description", kind == "gap" ? "Gap entry down" : "Window entry");
    level.set("corridor", Value::object({{"id", kind + ":" + std::to_string(pick(rng) % 3)}, {"serial", serial}}));
  }
  if (kind == "opening_gap")
    level.set("comparison_time", 900), level.set("description", "Opening gap"),
        level.set("prior_close", 9.5), level.set("percent", 0.05), level.set("change", 0.5);
  if (kind == "event_high" || kind == "event_close")
    level.set("event", Value::object({{"source_date", "2024-03-0" + std::to_string(1 + pick(rng) % 3)}}));
  if (pick(rng) < 20) level.set("label", pick(rng) < 50 ? "PMH / PDC" : "Support / Gap fill");
  return level;
}

TEST(SpacedLevels, MatchesAPlainTranscriptionOverRandomLevels) {
  std::mt19937_64 rng(8102);
  std::uniform_int_distribution<int> count(0, 9);
  int merged_groups = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Value levels = Value::list();
    const int n = count(rng);
    for (int i = 0; i < n; ++i) levels.push_back(random_level(rng, i));
    // Half of the rounds merge an earlier result again, with fresh levels, as the Draw does.
    if (round % 2 == 1) {
      const Value once = spaced_levels(levels);
      Value again = Value::list();
      for (const Value& l : once.as_list()) again.push_back(l);
      for (int i = 0; i < 3; ++i) again.push_back(random_level(rng, 20 + i));
      if (!once.empty()) again.push_back(once.as_list().front().shallow_copy());
      levels = again;
    }
    const Value expected = plain_spaced_levels(levels);
    EXPECT_EQ(json_line(spaced_levels(levels)), json_line(expected));
    if (HasFailure()) return;
    for (const Value& l : expected.as_list()) merged_groups += l.contains("label_sources") ? 1 : 0;
  }
  EXPECT_GT(merged_groups, 1000);
}

}  // namespace
}  // namespace qv
