/*
 * Tests explanation_paragraphs and explain_level with exact expected text. The inputs are a fixed
 * prior-close example, ten JSON record fixtures that carry their expected paragraph lists, and
 * targeted edits of those fixtures. The edits remove required keys, set enumerated fields to
 * unknown values, and vary quote, theme, sources and corridor state. Other tests check section
 * order: where catalog paragraphs fall for plain and event levels, and that the drawing sentence
 * and refresh note are always last. Fixtures are reloaded or deep-copied before each edit, so no
 * test sees another's changes.
 */
#include "worker/explanations/level_explanations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

// The closing paragraph of every level in these tests. It uses a typographic apostrophe, which
// must match byte for byte.
const char* const kRefresh =
    "Price, session extremes and classifications refresh when you click Draw. Drawing colors also "
    "follow the panel’s theme setting.";

Value load_fixture(const std::string& name) {
  return testing_support::read_json_file(std::string(QUORVANE_TEST_DIR) + "/testdata/" + name);
}

// Read with `get`, since a fixture may carry no daily context and the explanation accepts a null
// context.
Value context_of(const Value& fixture) { return fixture.get("context"); }

// Top-level `level`, `quote` and `sources` are read with `at`, so every fixture passed here must
// have all three.
std::vector<std::string> explain(const Value& f) {
  return explanation_paragraphs(f.at("level"), f.at("quote"), f.at("sources"), context_of(f));
}

// Expected paragraphs: a text is compared exactly; {"prefix": text} checks the start of a long
// fixed paragraph.
void expect_paragraphs(const std::vector<std::string>& actual, const Value& expected) {
  // Each fixture's `paragraphs` entry must be a list with one item per expected paragraph.
  const List& want = expected.as_list();
  // On a count mismatch the assertion stops the test and prints every actual paragraph in
  // brackets. The message comes from a lambda that is called on the spot.
  ASSERT_EQ(actual.size(), want.size()) << [&] {
    std::string all;
    for (const auto& p : actual) all += "[" + p + "]\n";
    return all;
  }();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].is_string()) {
      EXPECT_EQ(actual[i], want[i].as_string()) << "paragraph " << i;
    } else {
      // A prefix entry compares only the first prefix.size() characters. A shorter actual
      // paragraph is taken whole by substr and fails the comparison rather than throwing.
      const std::string prefix(want[i].at("prefix").as_string());
      EXPECT_EQ(actual[i].substr(0, prefix.size()), prefix) << "paragraph " << i;
    }
  }
}

// Removes the key at a path like "level.holds.0.trough" from a deep copy of `fixture`.
Value without(const Value& fixture, const std::string& path) {
  // The edit is made on a deep copy so the loaded fixture stays intact for other cases.
  Value copy = fixture.deep_copy();
  Value* node = &copy;
  std::string rest = path;
  // Each loop step takes one dot-separated segment. For example, "level.holds.0.trough" walks
  // object key `level`, then key `holds`, then list index 0, and then erases `trough` from that
  // hold object.
  while (true) {
    const auto dot = rest.find('.');
    const std::string key = rest.substr(0, dot);
    const bool last = dot == std::string::npos;
    if (node->is_list()) {
      // A segment that lands on a list must be a decimal index; stoul throws on anything else.
      node = &node->at(static_cast<std::size_t>(std::stoul(key)));
    } else if (last) {
      // A key that is already absent throws. A misspelled path is therefore reported instead of
      // passing the unchanged fixture on.
      if (!node->as_object().erase(key)) throw std::runtime_error("no key " + path);
      return copy;
    } else {
      node = &node->at(key);
    }
    // When the last segment was a list index, nothing has been erased yet, so the path is
    // rejected.
    if (last) throw std::runtime_error("path ends at a list: " + path);
    // Only reached when a dot was found, so dot + 1 is within the string.
    rest = rest.substr(dot + 1);
  }
}

// ---- The example every caller relies on -----------------------------------------------------

TEST(ExplainLevel, PriorCloseExampleHasExactlyFourParagraphs) {
  // A plain previous_close level with one matching source. Its four paragraphs are the catalog
  // description, the source line, the gray dotted drawing sentence and the refresh note.
  const Value level = Value::object({{"kind", "previous_close"}, {"price", 10}});
  const Value sources = Value::list({Value::object(
      {{"kind", "previous_close"}, {"text", "PDC"}, {"price", 10}, {"time", 1749758400}})});
  EXPECT_EQ(explain_level(level, Value(11), sources),
            "The closing price of the most recent regular session before today. Price above this "
            "reference is up versus that close; price below it is down. It is a comparison "
            "benchmark, not necessarily an area with repeated support or resistance tests.\n\n"
            "PDC: $10.00, from 06/12/2025.\n\n"
            "This line is gray and dotted to identify the previous regular-session close. Its color "
            "identifies its source rather than its position above or below the Draw quote.\n\n" +
                std::string(kRefresh));
}

// ---- Whole explanations from record fixtures ------------------------------------------------

class ExplainFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(ExplainFixture, ExactParagraphs) {
  // The fixture name comes from the instantiation list below.
  const Value f = load_fixture(GetParam());
  const std::vector<std::string> paragraphs = explain(f);
  expect_paragraphs(paragraphs, f.at("paragraphs"));

  std::string joined;
  // The join is rebuilt by hand, with "\n\n" between paragraphs and none before the first.
  // explain_level must produce exactly that text.
  for (std::size_t i = 0; i < paragraphs.size(); ++i) joined += (i ? "\n\n" : "") + paragraphs[i];
  EXPECT_EQ(explain_level(f.at("level"), f.at("quote"), f.at("sources"), context_of(f)), joined);
}

TEST_P(ExplainFixture, LeavesItsArgumentsUnchanged) {
  const Value f = load_fixture(GetParam());
  // The snapshot is a deep copy, so it keeps the original content even if explain writes through
  // to the fixture.
  const Value before = f.deep_copy();
  explain(f);
  // The fixture is compared by its serialized one-line JSON form, so any change anywhere in level,
  // quote, sources or context shows up.
  EXPECT_EQ(json_line(f), json_line(before));
}

// Each named file must provide level, quote, sources and a paragraphs list; context is optional.
INSTANTIATE_TEST_SUITE_P(Records, ExplainFixture,
                         ::testing::Values("plain_reference.json", "shared_price.json",
                                           "event_merged.json", "event_single.json",
                                           "support_zone.json", "failed_rally.json",
                                           "reaction_area.json", "corridors.json",
                                           "asof_gap_comparison.json", "ascending_ray.json"));

// A missing required key fails the whole call; nothing is returned.
TEST(ExplainLevel, MissingRequiredKeyFailsTheWholeCall) {
  struct Case {
    const char* fixture;
    const char* path;
  };
  // Each path names a field that some sentence of that fixture reads. It covers level, sources and
  // context fields down to nested volume, reaction and corridor records. "level.price" fails
  // through the explanation's bare lookup of price, which no sentence of the plain reference
  // otherwise needs.
  const Case cases[] = {
      {"plain_reference.json", "level.kind"},
      {"plain_reference.json", "level.price"},
      {"plain_reference.json", "sources.0.time"},
      {"plain_reference.json", "sources.0.text"},
      {"shared_price.json", "sources.1.kind"},
      {"event_merged.json", "level.events.0.intraday"},
      {"event_merged.json", "level.events.1.volume_ratio"},
      {"event_merged.json", "level.events.0.source_close"},
      {"event_merged.json", "level.events.0.range_samples"},
      {"event_merged.json", "level.events.1.intraday.quote_side"},
      {"event_single.json", "level.time"},
      {"support_zone.json", "level.holds.1.trough"},
      {"support_zone.json", "level.holds.0.recovery"},
      {"support_zone.json", "level.qualified_at"},
      {"support_zone.json", "level.holds.1.volume.reaction.dollars_per_minute"},
      {"support_zone.json", "level.holds.0.volume.baseline_bars"},
      {"failed_rally.json", "level.state"},
      {"failed_rally.json", "level.peak_bounds.high"},
      {"failed_rally.json", "level.failures.0.base"},
      {"reaction_area.json", "level.reaction_areas.0.origin"},
      {"reaction_area.json", "level.reaction_areas.0.confirmed_role"},
      {"reaction_area.json", "level.reaction_areas.1.zone.low"},
      {"reaction_area.json", "level.reaction_areas.0.retest.low"},
      {"corridors.json", "level.corridors.0.remaining_low"},
      {"corridors.json", "level.corridors.0.width_filter.original_minimum_width"},
      {"corridors.json", "level.corridors.0.historical_evidence.reactions.0.confirmed_at"},
      {"corridors.json", "level.corridors.1.size_filter.prior_samples"},
      {"corridors.json", "context.obstructions.0.corridor_id"},
      {"corridors.json", "context.obstructions.2.references.0.price"},
      {"asof_gap_comparison.json", "level.gap_comparison.prior_close"},
      {"ascending_ray.json", "level.touches.2.volume.reversal"},
      {"ascending_ray.json", "level.broken_at"},
  };
  for (const Case& c : cases) {
    // Every case starts from a freshly loaded fixture with only the one key removed.
    const Value f = without(load_fixture(c.fixture), c.path);
    EXPECT_THROW(explain(f), KeyError) << c.fixture << " without " << c.path;
  }
}

// An enumerated field with a value the explanation has no text for fails with KeyError, the same
// as a missing key. f is reloaded between edits so each edit stands alone.
TEST(ExplainLevel, UnknownEventKindOrStateFails) {
  Value f = load_fixture("event_merged.json");
  f.at("level").at("events").at(std::size_t{1}).set("kind", "event_low");
  EXPECT_THROW(explain(f), KeyError);
  f = load_fixture("event_merged.json");
  f.at("level").at("events").at(std::size_t{0}).at("intraday").set("state", "floating");
  EXPECT_THROW(explain(f), KeyError);
  f = load_fixture("reaction_area.json");
  f.at("level").at("reaction_areas").at(std::size_t{0}).at("retest").set("outcome", "bounced");
  EXPECT_THROW(explain(f), KeyError);
}

// ---- Section order -------------------------------------------------------------------------

TEST(ExplainLevel, CatalogParagraphsPlacement) {
  // Two support sources and one gap source. The third source repeats the first in kind, text,
  // price and time.
  const Value sources = Value::list(
      {Value::object({{"kind", "support"}, {"text", "Support"}, {"price", 9}, {"time", 1749562200}}),
       Value::object({{"kind", "gap"}, {"text", "Gap"}, {"price", 9}, {"time", 1749562200}}),
       Value::object({{"kind", "support"}, {"text", "Support"}, {"price", 9}, {"time", 1749562200}})});
  const std::string support_text = "An actual daily low where price previously turned higher";
  const std::string gap_text = "Open spaces between adjacent regular-session candle ranges.";

  // Plain: the catalog paragraphs lead, each kind once, in first-seen order.
  auto p = explanation_paragraphs(Value::object({{"kind", "support"}, {"price", 9}}), Value(10), sources);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0].rfind(support_text, 0), 0u);
  EXPECT_EQ(p[1].rfind(gap_text, 0), 0u);
  // The catalog paragraphs come first for a plain level. The repeated support source adds neither
  // a second catalog paragraph nor a third source line.
  EXPECT_EQ(p[2], "Support: $9.00, from 06/10/2025.\nGap: $9.00, from 06/10/2025.");

  // A plain support zone gets none at all.
  const Value zone = load_fixture("support_zone.json");
  // The support-zone fixture has no events, so it counts as plain. Plain support zones skip the
  // catalog paragraphs.
  p = explanation_paragraphs(zone.at("level"), zone.at("quote"), sources);
  for (const auto& para : p) {
    EXPECT_NE(para.rfind(support_text, 0), 0u);
    EXPECT_NE(para.rfind(gap_text, 0), 0u);
  }

  // With an event the catalog paragraphs follow the event paragraphs, even for a support zone;
  // the volume paragraph of the zone comes directly after them.
  Value level = zone.at("level").shallow_copy();
  const Value ev = load_fixture("event_single.json").get("level").get("event");
  level.set("events", Value::list({ev.shallow_copy()
                                        .set("kind", "event_close")
                                        .set("price", 4.52)
                                        .set("time", 1744032600)
                                        .set("source_low", 4)
                                        .set("source_high", 5)}));
  p = explanation_paragraphs(level, Value(4.7), sources);
  // At least 11 paragraphs are required so every index checked below exists, with room for the
  // zone's later paragraphs.
  ASSERT_GE(p.size(), 11u);
  EXPECT_EQ(p[0], "Support: $9.00, from 06/10/2025.\nGap: $9.00, from 06/10/2025.");
  EXPECT_EQ(p[1], "Historical high-volume day close: $4.52 on 04/07/2025.");
  EXPECT_EQ(p[5].rfind("The current Draw quote is at the source price.", 0), 0u);
  EXPECT_EQ(p[6].rfind(support_text, 0), 0u);
  EXPECT_EQ(p[7].rfind(gap_text, 0), 0u);
  // The fixture's zone has one elevated test over its two holds.
  EXPECT_EQ(p[8].rfind("Volume evidence: 1 of 2 confirmed reactions", 0), 0u);
  EXPECT_EQ(p[9].rfind("Actual hold lows: ", 0), 0u);
}

// With no sources the source-line paragraph is empty but still kept. The joined text therefore
// starts with "\n\n".
TEST(ExplainLevel, EmptySourceListStillAddsAnEmptyParagraph) {
  // This zone has no `volume`, so no volume paragraph appears. Its single hold has no
  // evidence_type, so the count of floor retests reads 0.
  const std::string text =
      explain_level(Value::object({{"kind", "support_zone"}, {"price", 4},
                                   {"zone", Value::object({{"low", 3.9}, {"high", 4.1}})},
                                   {"holds", Value::list({Value::object({{"trough", 4},
                                                                         {"trough_time", 1741959060},
                                                                         {"confirmed_at", 1741959300},
                                                                         {"confirmation_close", 4.2},
                                                                         {"recovery", 0.6},
                                                                         {"base", 4.5}})})},
                                   {"independent_tests", 1},
                                   {"qualified_at", 1741959300}}),
                    Value(5), Value::list());
  EXPECT_EQ(text.rfind("\n\nActual hold lows: $3.90 to $4.10. Padded drawing range: $3.90 to $4.10. "
                       "Support held on 1 confirmed test. These include 0 later floor retests.",
                       0),
            0u);
}

// ---- Closing sections ----------------------------------------------------------------------

std::vector<std::string> tail(const std::vector<std::string>& p, std::size_t n) {
  // Returns the last n paragraphs, or all of them when there are fewer. The min keeps the start
  // iterator from going before begin.
  return {p.end() - static_cast<std::ptrdiff_t>(std::min(n, p.size())), p.end()};
}

// For quote-relative families, the color depends on the side of the quote. A line below the quote
// is green; a line at or above it is orange. former_support uses stronger shades, and a light
// theme deepens the orange. A line whose reaction area is a gap is dotted. Source-identity
// families use a fixed gray or fuchsia whatever the quote.
TEST(ExplainLevel, DrawingSentenceByFamilyQuoteSideAndTheme) {
  auto src = [](const char* kind, double price) {
    return Value::object({{"kind", kind}, {"text", "T"}, {"price", price}, {"time", 1749562200}});
  };
  struct Case {
    Value level;
    double quote;
    Value sources;
    std::string sentence;
  };
  // The second case puts price and quote both at 10. Equality counts as "at or above", so the line
  // is orange.
  const Case cases[] = {
      {Value::object({{"kind", "support"}, {"price", 9.5}}), 10, Value::list({src("support", 9.5)}),
       "At Draw, this line was below the $10.00 quote, so it is green and dashed. A reaction needs "
       "price evidence."},
      {Value::object({{"kind", "support"}, {"price", 10}}), 10, Value::list({src("support", 10)}),
       "At Draw, this line was at or above the $10.00 quote, so it is orange and dashed. A reaction "
       "needs price evidence."},
      {Value::object({{"kind", "former_support"}, {"price", 10.5}, {"drawing_theme", "light"}}), 10,
       Value::list({src("former_support", 10.5)}),
       "At Draw, this line was at or above the $10.00 quote, so it is deeper orange and dashed. A "
       "reaction needs price evidence."},
      {Value::object({{"kind", "former_support"}, {"price", 9}}), 10.25,
       Value::list({src("former_support", 9)}),
       "At Draw, this line was below the $10.25 quote, so it is brighter green and dashed. A "
       "reaction needs price evidence."},
      {Value::object({{"kind", "gap"}, {"price", 9},
                      {"reaction_areas", Value::list({Value::object({{"confirmed_role", "support"},
                                                                     {"zone", Value::object({{"low", 9}, {"high", 9}})},
                                                                     {"state", "active"}})})}}),
       10, Value::list({src("gap", 9)}),
       "At Draw, this line was below the $10.00 quote, so it is green and dotted. A reaction needs "
       "price evidence."},
      {Value::object({{"kind", "round_number"}, {"price", 9}}), 10, Value::list({src("round_number", 9)}),
       "This line is gray and dotted to identify a psychological price. Its color identifies its "
       "source rather than its position above or below the Draw quote."},
      {Value::object({{"kind", "previous_open"}, {"price", 9}}), 10, Value::list({src("previous_open", 9)}),
       "This line is gray and dashed to identify the previous regular-session open. Its color "
       "identifies its source rather than its position above or below the Draw quote."},
      // The style follows the winning family, not the level's own kind.
      {Value::object({{"kind", "previous_close"}, {"price", 9}}), 10,
       Value::list({src("premarket_high", 9)}),
       "This line is fuchsia and solid to identify the premarket range. Its color identifies its "
       "source rather than its position above or below the Draw quote."},
  };
  for (const Case& c : cases) {
    auto p = explanation_paragraphs(c.level, Value(c.quote), c.sources);
    // After the pop, the drawing sentence and the refresh note are the last two paragraphs for
    // every case.
    if (c.level.contains("drawing_theme")) p.pop_back();  // the palette line
    const auto last = tail(p, 2);
    EXPECT_EQ(last[0], c.sentence) << json_line(c.level);
    EXPECT_EQ(last[1], kRefresh);
  }
  // Ray sentences, with full ray records.
  Value ray = load_fixture("ascending_ray.json");
  // Ray levels take their sentence from the recorded state, not the quote side.
  Value broken = ray.at("level").shallow_copy();
  // A broken descending_resistance ray is thin, gray and dashed.
  broken.set("kind", "descending_resistance").set("state", "broken").set("broken_at", 1741975200).set("broken_close", 10.1);
  EXPECT_EQ(tail(explanation_paragraphs(broken, Value(10), Value::list()), 2)[0],
            "The ray is thin and gray and dashed after a confirmed break. Color describes this "
            "structure’s recorded state, not the live quote’s side.");
  Value provisional = ray.at("level").shallow_copy();
  // A provisional ray is thin, green and dotted.
  provisional.set("state", "provisional");
  EXPECT_EQ(tail(explanation_paragraphs(provisional, Value(10), Value::list()), 2)[0],
            "The ray is thin and green and dotted while provisional. Color describes this "
            "structure’s recorded state, not the live quote’s side.");
}

TEST(ExplainLevel, PrecedenceTitleOnlyForSharedLines) {
  auto src = [](const char* kind) {
    return Value::object({{"kind", kind}, {"text", "T"}, {"price", 9}, {"time", 1749562200}});
  };
  const Value level = Value::object({{"kind", "former_support"}, {"price", 9}});
  // With a single source, the drawing sentence sits directly before the refresh note.
  auto p = explanation_paragraphs(level, Value(10), Value::list({src("former_support")}));
  EXPECT_EQ(tail(p, 1)[0], kRefresh);
  EXPECT_NE(p[p.size() - 2].find("A reaction needs price evidence."), std::string::npos);
  // Adding a previous_close source on the same line puts the precedence paragraph in the
  // second-to-last position, naming prior daily styling as the winner.
  p = explanation_paragraphs(level, Value(10), Value::list({src("former_support"), src("previous_close")}));
  EXPECT_EQ(p[p.size() - 2],
            "Prior daily styling takes precedence on this shared line. All contributing references "
            "remain listed above.");
}

TEST(ExplainLevel, SharedPriceAsOfAndGapLines) {
  // A null price leaves the `price` key out, to test a source that carries no price.
  auto src = [](Value price) {
    Value s = Value::object({{"kind", "previous_high"}, {"text", "PDH"}, {"time", 1749562200}});
    if (!price.is_null()) s.set("price", price);
    return s;
  };
  const std::string shared =
      "Nearby references share one line at $10.00 to keep the chart readable. Their individual "
      "source prices are listed above; the prices were not averaged.";
  auto has_paragraph = [](const std::vector<std::string>& p, const std::string& text) {
    return std::find(p.begin(), p.end(), text) != p.end();
  };
  const Value level = Value::object({{"kind", "previous_high"}, {"price", 10.0}});
  // Sources at 10.00 and 10.02 count as distinct prices and get the shared-line paragraph. A
  // difference of 5e-10 counts as the same price and gets none, as does a single source with no
  // price.
  EXPECT_TRUE(has_paragraph(explanation_paragraphs(level, Value(11), Value::list({src(10.0), src(10.02)})), shared));
  EXPECT_FALSE(has_paragraph(explanation_paragraphs(level, Value(11), Value::list({src(10.0), src(10.0000000005)})), shared));
  EXPECT_FALSE(has_paragraph(explanation_paragraphs(level, Value(11), Value::list({src(Value())})), shared));

  Value dated = level.shallow_copy();
  // An as_of of 0 produces no "Regular-session extreme" line.
  dated.set("as_of", 0);
  auto p = explanation_paragraphs(dated, Value(11), Value::list());
  for (const auto& para : p) EXPECT_EQ(para.find("Regular-session extreme"), std::string::npos);
  // 15 × 60 + 12 = 912 seconds after 1749562200 prints as 09:45:12 ET. An empty gap_comparison
  // object does not fail the call.
  dated.set("as_of", 1749562200 + 15 * 60 + 12).set("gap_comparison", Value::object());
  p = explanation_paragraphs(dated, Value(11), Value::list());
  EXPECT_TRUE(has_paragraph(p, "Regular-session extreme as of 09:45:12 ET."));

  dated.set("gap_comparison", Value::object({{"comparison_time", 1741959001},
                                             {"description", "Premarket change"},
                                             {"price", 4.9},
                                             {"prior_close", 5},
                                             {"change", -0.1},
                                             {"percent", -2}}));
  p = explanation_paragraphs(dated, Value(11), Value::list());
  // The change prints with four decimals and the percent with two: −0.1 becomes "-0.1000" and −2
  // becomes "(-2.00%)".
  EXPECT_TRUE(has_paragraph(p, "Premarket change at 09:30:01 ET: $4.90 vs prior close $5.00, -0.1000 (-2.00%)."));
  dated.at("gap_comparison").set("change", "0.1");
  // A change given as a string throws TypeError for the whole call.
  EXPECT_THROW(explanation_paragraphs(dated, Value(11), Value::list()), TypeError);
}

TEST(ExplainLevel, CorridorQuoteBoundsAndStates) {
  const Value f = load_fixture("corridors.json");
  const Value window = f.at("level").at("corridors").at(std::size_t{1});
  // Counts the paragraphs that describe where the quote sits relative to the single corridor
  // record.
  auto count_quote_lines = [&](const Value& corridor, double quote) {
    Value level = Value::object({{"kind", "window"}, {"price", 20}, {"corridor", corridor}});
    int n = 0;
    for (const auto& p : explanation_paragraphs(level, Value(quote), Value::list()))
      n += p.rfind("At Draw, the ", 0) == 0;
    return n;
  };
  // Only a quote strictly between the bounds (21 within 20.5 to 22) gets the line. Both bounds are
  // excluded.
  EXPECT_EQ(count_quote_lines(window, 21.0), 1);
  EXPECT_EQ(count_quote_lines(window, 20.5), 0);  // at the lower bound
  EXPECT_EQ(count_quote_lines(window, 22.0), 0);  // at the upper bound (`high` stands in)

  // A partial gap never gets the fill, edge or history paragraphs, whatever it carries.
  Value gap = f.at("level").at("corridors").at(std::size_t{0}).shallow_copy();
  // A partial_today state with no original_high_time should give none of the full-gap paragraphs.
  gap.set("state", "partial_today").set("original_high_time", Value());
  Value level = Value::object({{"kind", "gap"}, {"price", 20}, {"corridors", Value::list({gap})}});
  const auto p = explanation_paragraphs(level, Value(19), Value::list());
  for (const auto& para : p) {
    EXPECT_EQ(para.rfind("First measured fill", 0), std::string::npos);
    EXPECT_EQ(para.rfind("Historical selection", 0), std::string::npos);
    EXPECT_EQ(para.rfind("Original gap edges", 0), std::string::npos);
  }
  // With no sources, p[0] is the empty source-line paragraph, so the corridor text starts at p[1].
  EXPECT_EQ(p[1].rfind("Daily range gap source range: $18.00 to $20.00. Recorded interval: $18.00 to "
                       "$20.00. Today’s daily wick entered the remaining interval.",
                       0),
            0u);
  // The original width is the source range: 20 − 18 = $2.00.
  EXPECT_EQ(p[3].rfind("The original gap was $2.00 wide", 0), 0u);
  EXPECT_EQ(p[5].rfind("At Draw, the $19.00 quote was already inside", 0), 0u);

  // An empty `corridors` list wins over a `corridor` record.
  level.set("corridors", Value::list()).set("corridor", gap);
  // The gap record, which gives several corridor paragraphs above, adds none here.
  EXPECT_EQ(explanation_paragraphs(level, Value(19), Value::list()).size(), 3u);
}

}  // namespace
}  // namespace qv
