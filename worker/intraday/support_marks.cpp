/*
 * Turns one support-zone level into drawing specs: for each entry of `holds`, in list order, an
 * ellipse through the trough price a fixed time before and after its trough time and through a
 * point one pad above the trough, then one text spec beside the last entry. The pad is the larger
 * of a fraction of the trough and `gap`, which is computed once for the whole level. The style
 * keys are written into each spec's `overrides` as one-line JSON text by json_line. The input
 * level is only read.
 */
#include "worker/intraday/support_marks.h"

#include "worker/catalog/level_styles.h"
#include "worker/core/json.h"
#include "worker/intraday/reaction_zones.h"

namespace qv {

namespace {

// The minimum pad as a fraction of a trough; a trough of 10.0 gives 0.025.
constexpr double kEllipsePadFraction = 0.0025;
// The lowest price the text may take, as a fraction of the last trough; a trough of 0.6 gives
// 0.006.
constexpr double kTextFloorFraction = 0.01;
// Each ellipse spans this many seconds either side of its trough time, and the text sits this many
// seconds after the last trough time.
constexpr int kHalfWidthSeconds = 120;
// The text is placed this many pads below the last trough.
constexpr int kTextDistancePads = 2;
constexpr int kTextFontSize = 13;

// Python's max(a, b): the first unless the second is greater.
double larger(double a, double b) { return b > a ? b : a; }

Value point(Value time, Value price) {
  return Value::object({{"time", std::move(time)}, {"price", std::move(price)}});
}

}  // namespace

Value support_marks(const Value& level) {
  // One gap serves every hold. With trough_bounds.low 10.0 and zone.low 9.90 it is 0.10, which
  // beats 0.25 % of a trough of 10.0 (0.025). A negative gap always loses to the fraction of a
  // positive trough.
  const double gap =
      level.at("trough_bounds").at("low").as_number() - level.at("zone").at("low").as_number();
  const Value& border_color = level.at("border_color");
  const Value& color = level.at("color");
  const Value& holds = level.at("holds");

  Value specs = Value::list();
  for (const Value& hold : holds.as_list()) {
    const Value& trough = hold.at("trough");
    const Value& trough_time = hold.at("trough_time");
    // Each hold gets its own pad; a trough of 10.04 with a gap of 0.01 gives max(0.0251, 0.01) =
    // 0.0251.
    const double pad = larger(trough.as_number() * kEllipsePadFraction, gap);
    const Value overrides = Value::object({{"color", border_color},
                                           {"backgroundColor", color},
                                           {"fillBackground", true},
                                           {"transparency", RALLY_FILL_TRANSPARENCY},
                                           {"linewidth", RALLY_OUTLINE_WIDTH}});
    // The points are the left edge and the right edge at the trough price, then the top at the
    // trough time, one pad higher.
    specs.push_back(Value::object(
        {{"shape", "ellipse"},
         {"points", Value::list({point(intraday::later_by(trough_time, -kHalfWidthSeconds), trough),
                                 point(intraday::later_by(trough_time, kHalfWidthSeconds), trough),
                                 point(trough_time, trough.as_number() + pad)})},
         {"text", ""},
         {"overrides", json_line(overrides)}}));
  }

  // The last entry of the list anchors the text, whatever its time or price. An empty `holds`
  // fails at this lookup with a KeyError, after the loop has built nothing.
  const Value& last = holds.at(holds.size() - 1);
  const double last_trough = last.at("trough").as_number();
  const double last_pad = larger(last_trough * kEllipsePadFraction, gap);
  const Value overrides = Value::object({{"color", color},
                                         {"fontsize", kTextFontSize},
                                         {"bold", true},
                                         {"fillBackground", false},
                                         {"drawBorder", false},
                                         {"wordWrap", false}});
  // The text price is max(1 % of the last trough, last trough minus two pads). A trough of 10.0
  // with a pad of 0.025 gives 9.95. A trough of 0.6 with a gap of 9.5 gives -18.4, so the floor
  // 0.006 is used.
  specs.push_back(Value::object(
      {{"shape", "text"},
       {"point", point(intraday::later_by(last.at("trough_time"), kHalfWidthSeconds),
                       larger(last_trough * kTextFloorFraction,
                              last_trough - kTextDistancePads * last_pad))},
       {"text", level.at("label")},
       {"overrides", json_line(overrides)}}));
  return specs;
}

}  // namespace qv
