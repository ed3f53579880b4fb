/*
 * Builds the level catalog tables once, on first use, from two constant row arrays: the panel
 * groups and the per-kind category rows. build_tables walks the groups in their listed order and,
 * for each, scans every category row that names it, so a group's levels follow their order in
 * CATEGORY_ROWS and CATALOG's key order follows groups first, then rows. Each item gains defaultOn
 * from DEFAULT_OFF and an appearance sentence from level_styles, and the one record goes into both
 * the group's level list and the kind-keyed catalog. LEVEL_NAMES is filled last by reading labels
 * back out of the catalog in LABEL_ORDER. catalog_document wraps GROUPS together with the legend
 * and light-color records from level_styles.
 */
#include "worker/catalog/level_catalog.h"

#include <algorithm>
#include <array>
#include <string>

#include "worker/catalog/level_styles.h"
#include "worker/core/errors.h"

namespace qv {
namespace {

// One panel group: `id` is the value that CategoryRow::group must match, and `title` becomes the
// group record's title.
struct GroupRow {
  std::string_view id;
  std::string_view title;
};

// This order fixes the order of GROUPS and, because build_tables loops over groups first, also the
// key order of CATALOG. A category row whose group is not listed here is never emitted, so it
// would have no catalog entry for LEVEL_NAMES to read.
constexpr std::array<GroupRow, 4> GROUP_ROWS{{
    {"sessions", "SESSION REFERENCES"},
    {"structure", "PRICE STRUCTURE"},
    {"trendlines", "INTRADAY TRENDLINES"},
    {"events", "HISTORICAL EVENTS"},
}};

// One category: `kind` is the key in CATALOG and LEVEL_NAMES, `group` must equal a GroupRow id,
// and title, label and explanation are copied into the item exactly as written.
struct CategoryRow {
  std::string_view kind;
  std::string_view group;
  std::string_view title;
  std::string_view label;
  std::string_view explanation;
};

// Panel order: group by group, item by item. The explanations use typographic apostrophes (’) and
// en dashes (–) and are shown to the user as written.
constexpr std::array<CategoryRow, 35> CATEGORY_ROWS{{
    {"day_open", "sessions", "Regular-session open", "RTH open",
     "Opening price of the first regular-session TradingView candle today. A delayed opening "
     "waits for a regular-session trade."},
    {"opening_gap", "sessions", "Opening gap %", "Opening gap",
     "Regular open minus prior regular close, divided by that close. Before 09:30 ET, shows "
     "the timestamped premarket change vs prior close."},
    {"or5_high", "sessions", "5-minute opening range high", "5m ORH",
     "High of the 09:30–09:35 ET regular-session range. Fixed at 09:35 from the completed "
     "first five-minute candle."},
    {"or5_low", "sessions", "5-minute opening range low", "5m ORL",
     "Low of the 09:30–09:35 ET regular-session range. Fixed at 09:35 from the completed "
     "first five-minute candle."},
    {"premarket_high", "sessions", "Premarket high", "PMH",
     "The highest traded price from 4:00 a.m. through 9:29 a.m. New York time today. It uses "
     "extended-hours five-minute candles, including the forming premarket candle. After the "
     "open, this range is fixed."},
    {"premarket_low", "sessions", "Premarket low", "PML",
     "The lowest traded price from 4:00 a.m. through 9:29 a.m. New York time today. Overnight "
     "prices before 4:00 a.m. and regular-session trades are excluded."},
    {"day_high", "sessions", "Regular-session high", "RTH HOD",
     "The highest price in today’s regular session, starting at 9:30 a.m. New York time and "
     "ending at the exchange’s regular close. Premarket and after-hours prices are excluded. "
     "This snapshot changes only when you click Draw."},
    {"day_low", "sessions", "Regular-session low", "RTH LOD",
     "The lowest price in today’s regular session, starting at 9:30 a.m. New York time and "
     "ending at the exchange’s regular close. The forming regular-session candle is included. "
     "This snapshot changes only when you click Draw."},
    {"previous_high", "sessions", "Prior session high", "PDH",
     "The highest price in the most recent completed regular session before today. Details "
     "retains the exact price and date when the distance filter hides the line."},
    {"previous_low", "sessions", "Prior session low", "PDL",
     "The lowest price in the most recent completed regular session before today. Weekends "
     "and holidays do not substitute an empty calendar day: the latest available earlier "
     "session supplies this level."},
    {"previous_close", "sessions", "Prior session close", "PDC",
     "The closing price of the most recent regular session before today. Price above this "
     "reference is up versus that close; price below it is down. It is a comparison "
     "benchmark, not necessarily an area with repeated support or resistance tests."},
    {"previous_open", "sessions", "Prior regular-session open", "Prior RTH open",
     "The opening price of the most recent completed regular session before today. Weekends "
     "and holidays use the latest actual earlier session. Details retains the exact price and "
     "date when the distance filter hides the line."},
    {"or15_high", "sessions", "15-minute opening range high", "15m ORH",
     "High of available regular trades from 09:30 to before 09:45 ET, fixed after the "
     "interval ends."},
    {"or15_low", "sessions", "15-minute opening range low", "15m ORL",
     "Low of available regular trades from 09:30 to before 09:45 ET, fixed after the interval "
     "ends."},
    {"overnight_high", "sessions", "Overnight high", "Overnight high",
     "Highest trade from 20:00 ET on the preceding calendar date to before 04:00 ET today, "
     "using available 24-hour feed candles."},
    {"overnight_low", "sessions", "Overnight low", "Overnight low",
     "Lowest trade from 20:00 ET on the preceding calendar date to before 04:00 ET today, "
     "using available 24-hour feed candles."},
    {"prior_afterhours_high", "sessions", "Prior after-hours high", "Prior AH high",
     "Highest available after-hours trade from the previous regular session’s close to before "
     "20:00 ET on its date."},
    {"prior_afterhours_low", "sessions", "Prior after-hours low", "Prior AH low",
     "Lowest available after-hours trade from the previous regular session’s close to before "
     "20:00 ET on its date."},
    {"previous_week_high", "sessions", "Prior week high", "Prior week high",
     "Highest regular-session price in the prior Monday-to-Friday trading week."},
    {"previous_week_low", "sessions", "Prior week low", "Prior week low",
     "Lowest regular-session price in the prior Monday-to-Friday trading week."},
    {"round_number", "sessions", "Whole / half dollars", "Psychological level",
     "Nearby whole and half dollars for quotes from $0.50 to $20. These psychological "
     "references do not imply a tested reaction."},
    {"resistance", "structure", "Resistance", "Resistance",
     "An actual daily high where price previously turned lower, or an exposed high that newer "
     "completed daily candles have not exceeded. A meaningful level can remain as a retest "
     "reference after price crosses it."},
    {"support", "structure", "Support", "Support",
     "An actual daily low where price previously turned higher, or an exposed low that newer "
     "completed daily candles have not undercut. A meaningful level can remain as a retest "
     "reference after price crosses it."},
    {"gap", "structure", "Daily range gaps", "Daily gap",
     "Open spaces between adjacent regular-session candle ranges. Up/down names the original "
     "move. The two edges bound the remaining gap. A developing gap uses today’s forming "
     "daily bar. The minimum original width is 5% of the upper price and two ticks. A small "
     "remaining gap shows only its far edge."},
    {"historical_gap", "structure", "Historical gap edges", "Historical gap",
     "Original edges of a filled or gapped-across daily range gap. A fill requires a later "
     "candle range containing the far edge. A session wholly across that edge is recorded "
     "separately. Retained for up to 20 completed sessions in a separate historical slot."},
    {"window", "structure", "Large red candle range", "Red candle range",
     "Exposed range above price from a large bearish daily candle. The lower edge is its low "
     "or a later high, and the upper edge is its high. At least 25% of its range, 5% of the "
     "top price and two ticks must remain."},
    {"former_support", "structure", "Prior daily support", "Broken support",
     "A daily close broke below a support area. It can act as resistance on a later return. A "
     "quote crossing alone is unconfirmed."},
    {"former_resistance", "structure", "Prior daily resistance", "Broken resistance",
     "A daily close broke above a resistance area. It can act as support on a later return. A "
     "quote crossing alone is unconfirmed."},
    {"support_zone", "structure", "Intraday support holds", "Support hold",
     "A completed price drop followed by a meaningful rebound from an actual candle low. At "
     "least two independent drops and confirmed rebounds near the same price are required. "
     "Later independent retests can strengthen an established floor after a completed move "
     "away and bounce. Adjacent touches count once. Additional holds share a green label "
     "showing the approximate actual floor, rounded to cents at $1 or above; exact lows and "
     "padded bounds remain in Details. Green ovals mark the lows only after later "
     "completed-minute rebound confirmation. They preserve where support held at that time, "
     "even if price falls through later. Uses the latest available US extended-hours session, "
     "bounded proximity and selection. Each reaction and reversal needs 100 shares and $500 "
     "traded per minute. Elevated local volume improves ranking; Details shows the "
     "measurements. Refreshes on Draw; these are our observation rules, not a trade signal."},
    {"broken_trendlines", "trendlines", "Include broken trendlines", "Broken trendline",
     "For each enabled 5m trendline direction, show a gray dashed historical ray when no "
     "intact nearby candidate qualifies."},
    {"ascending_support", "trendlines", "5-minute rising support trendline", "Ascending support",
     "A rising ray through two independent, confirmed five-minute pullback lows. Two anchors "
     "are provisional; a third reaction strengthens it without moving its anchors. Two "
     "consecutive completed closes below its tolerance mark it Broken. Active lines are "
     "green; broken lines gray. Volume helps ranking and thin reactions are excluded. Only "
     "the strongest nearby candidate is shown. Details lists anchors, touches, volume and "
     "break evidence. Refreshes on Draw; these are our automation choices, not Tessik’s "
     "verified rules."},
    {"descending_resistance", "trendlines", "5-minute falling resistance trendline",
     "Descending resistance",
     "A falling ray through two independent, confirmed five-minute rally highs. Two anchors "
     "are provisional; a third rejection strengthens it without moving its anchors. Two "
     "consecutive completed closes above its tolerance mark it Broken. Active lines are "
     "orange; broken lines gray. Volume helps ranking and thin reactions are excluded. One "
     "nearby candidate is shown per trendline category. Details lists anchors, rejections, "
     "volume and break evidence. Refreshes on Draw; these are our automation choices, not "
     "Tessik’s verified rules."},
    {"event_high", "events", "High-volume day highs", "High-volume day high",
     "Regular-session highs from the same independent high-volume, large-range sessions used "
     "for High-volume day closes, within the last 120 completed sessions. This checkbox works "
     "independently of High-volume day closes and Resistance. Initial filters require twice "
     "the preceding 20-session median volume, volume at least as high as any of those "
     "sessions, and at least 1.5 times their median relative true range. True range includes "
     "the prior regular close along with the current session high and low, so overnight gaps "
     "count. Later price crossings preserve the historical source; they do not erase its "
     "high. Historical references share a four-line cap, reserving up to two nearby "
     "references above today’s high after a pullback. Identical source prices combine onto "
     "one line and retain their exact prices, dates, volume and completed-minute context in "
     "Details. These are our display rules, not rules attributed to Tessik or Vantory."},
    {"event_close", "events", "High-volume day closes", "High-volume day close",
     "Closing prices from independent high-volume, large-range regular sessions within the "
     "last 120 completed sessions. The date identifies the source trading session; no news or "
     "corporate catalyst is identified. Initial filters require twice the preceding "
     "20-session median volume, volume at least as high as any of those sessions, and at "
     "least 1.5 times their median relative true range. True range includes the prior regular "
     "close along with the current session high and low, so overnight gaps count. Ranked with "
     "rejection, later range encounters and recency. Details describes today’s "
     "completed-minute reclaim/loss/retest context. These are our display rules, not rules "
     "attributed to Tessik or Vantory."},
    {"prior_premarket_high", "events", "Historical premarket highs", "Historical PM high",
     "Significant historical premarket highs, using 04:00–09:29 New York time in the last 120 "
     "completed sessions. The rise above the prior regular close must exceed that stock’s "
     "preceding typical daily range and two ticks. Premarket volume is compared with prior "
     "full-day median volume. Sessions rank by that ratio, range, rejection, subsequent range "
     "encounters and recency. Historical event categories share a four-line cap, including up "
     "to two references above today’s high. Prior dates remain in labels; no single wick "
     "confirms a reclaim."},
}};

// The three tables are built together because CATALOG and GROUPS share records and LEVEL_NAMES is
// read out of CATALOG. Each starts as an empty list or object, so build_tables can push and set
// into them directly.
struct Tables {
  Value groups = Value::list();
  Value catalog = Value::object();
  Value level_names = Value::object();
};

// A nested scan of 4 groups by 35 rows: rows need not be contiguous by group, and within a group
// they keep their array order. With the current rows the groups get 21, 8, 3 and 3 levels.
Tables build_tables() {
  Tables t;
  // Iterating groups on the outside is what puts every "sessions" kind ahead of every "structure"
  // kind in CATALOG, whatever their positions in LEVEL_TYPES.
  for (const GroupRow& group : GROUP_ROWS) {
    Value levels = Value::list();
    for (const CategoryRow& row : CATEGORY_ROWS) {
      // Rows of other groups are skipped here and picked up on their own group's pass.
      if (row.group != group.id) continue;
      // The key order kind, title, label, explanation, then defaultOn and appearance, is the order
      // the panel document shows and the tests compare against.
      Value item = Value::object({{"kind", row.kind},
                                  {"title", row.title},
                                  {"label", row.label},
                                  {"explanation", row.explanation}});
      // defaultOn is the negation of DEFAULT_OFF membership: "window" is listed there, so its
      // defaultOn is false, while "gap" is not, so its defaultOn is true.
      item.set("defaultOn", !is_default_off(row.kind));
      // The appearance text comes from level_styles by kind; for example day_open gets "Cyan and
      // solid.".
      item.set("appearance", category_appearance(row.kind));
      // The item goes into the group list and then into CATALOG as the same record, so any later
      // change to one would show in the other.
      levels.push_back(item);
      t.catalog.set(row.kind, item);  // shares the record with GROUPS
    }
    // The group record is built only after its level list is complete, with keys in the order id,
    // title, levels.
    t.groups.push_back(
        Value::object({{"id", group.id}, {"title", group.title}, {"levels", levels}}));
  }
  // This runs after every row is in CATALOG, since it looks labels up by kind. The entry order
  // follows LABEL_ORDER rather than the group order, so premarket_high ("PMH") comes first even
  // though day_open leads CATALOG.
  for (std::string_view kind : LABEL_ORDER) {
    t.level_names.set(kind, t.catalog.at(kind).at("label"));
  }
  return t;
}

// The function-local static is built on the first call to any of GROUPS, CATALOG or LEVEL_NAMES,
// and the language runs its initialization once even when first calls race. Every accessor returns
// a const reference into this one instance, so all readers share it.
const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace

// Does a linear search over the 13 constant kinds and does not touch the tables, which is why
// build_tables can call it while the tables are still being filled. Any kind not listed, including
// an unknown string, yields false and so counts as on by default.
bool is_default_off(std::string_view kind) {
  return std::find(DEFAULT_OFF.begin(), DEFAULT_OFF.end(), kind) != DEFAULT_OFF.end();
}

// Each accessor forces the shared build, so the first call to any one of them builds all three
// tables.
const Value& GROUPS() { return tables().groups; }
const Value& CATALOG() { return tables().catalog; }
const Value& LEVEL_NAMES() { return tables().level_names; }

// Builds a new outer object on each call, but its `groups` entry shares its container with GROUPS,
// as the test's same_container check shows. The legend and lightColors records come from
// level_styles.
Value catalog_document() {
  return Value::object(
      {{"groups", GROUPS()}, {"legend", theme_legend()}, {"lightColors", light_colors_record()}});
}

}  // namespace qv
