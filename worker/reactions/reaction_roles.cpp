#include "worker/reactions/reaction_roles.h"

namespace qv {

namespace {

std::vector<double> closes_of(const std::vector<DailyBar>& bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const DailyBar& b : bars) out.push_back(b.close);
  return out;
}

const char* outcome_text(const std::string& outcome) {
  if (outcome == "held") return "retest held";
  if (outcome == "rejected") return "retest rejected";
  if (outcome == "recovered") return "recovered by close";
  return "closed back below";
}

}  // namespace

CloseTables::CloseTables(const std::vector<DailyBar>& bars)
    : highest_close(closes_of(bars), RangeExtremes::Mode::Max),
      lowest_close(closes_of(bars), RangeExtremes::Mode::Min) {}

AreaRoles area_roles(Role origin, double low, double high, std::size_t start,
                     const std::vector<DailyBar>& bars, const CloseTables& closes,
                     double current_price) {
  AreaRoles out;
  out.history = Value::list();
  const std::size_t n = bars.size();

  // Role walk. Closes inside the band or beyond it on the current role's side change nothing, so
  // the walk jumps straight to the next close beyond the band on the other side.
  Role role = origin;
  std::size_t last_crossing = n;
  for (std::size_t i = start + 1; i < n;) {
    const std::size_t j = role == Role::Support ? closes.lowest_close.first_beyond(i, low)
                                                : closes.highest_close.first_beyond(i, high);
    if (j >= n) break;
    role = role == Role::Support ? Role::Resistance : Role::Support;
    out.history.push_back(Value::object(
        {{"time", *bars[j].time_value}, {"role", role_name(role)}, {"close", *bars[j].close_value}}));
    last_crossing = j;
    i = j + 1;
  }
  out.confirmed_role = role;
  out.flipped = role != origin;

  const Role quote_side = current_price > high  ? Role::Support
                          : current_price < low ? Role::Resistance
                                                : role;
  out.crossed = quote_side != role;

  if (out.crossed) {
    out.state = "crossed";
  } else if (out.flipped) {
    out.state = "flipped";
  } else if (!out.history.empty()) {
    out.state = "reclaimed";
  } else {
    out.state = "active";
  }

  // Retest: the first bar after the last crossing that reaches into the band while it and the bar
  // before it both closed beyond the band on the new side. Bars are chronological, so no bar before
  // the crossing bar can be later than it.
  std::string outcome;
  if (out.flipped) {
    const double crossing_time = bars[last_crossing].time;
    for (std::size_t i = last_crossing + 1; i < n; ++i) {
      const DailyBar& prev = bars[i - 1];
      const DailyBar& bar = bars[i];
      if (bar.time <= crossing_time || bar.low > high || bar.high < low) continue;
      if (role == Role::Support) {
        if (!(prev.close > high && bar.close > high)) continue;
        outcome = bar.low >= low ? "held" : "recovered";
      } else {
        if (!(prev.close < low && bar.close < low)) continue;
        outcome = bar.high <= high ? "rejected" : "back_below";
      }
      out.retest = Value::object({{"outcome", outcome},
                                  {"time", *bar.time_value},
                                  {"low", *bar.low_value},
                                  {"high", *bar.high_value},
                                  {"close", *bar.close_value}});
      break;
    }
  }
  if (!outcome.empty() && !out.crossed) {
    out.state = outcome == "held" || outcome == "rejected" ? "retested" : outcome;
  }

  const bool support = origin == Role::Support;
  if (out.flipped) {
    out.kind = support ? "former_support" : "former_resistance";
    out.display_text = support ? "Broken support" : "Broken resistance";
  } else {
    out.kind = role_name(origin);
    out.display_text = support ? "Support" : "Resistance";
  }
  if (out.crossed) out.display_text += current_price > high ? " · trading above" : " · trading below";
  if (!outcome.empty()) {
    out.display_text += " · ";
    out.display_text += outcome_text(outcome);
  }
  return out;
}

}  // namespace qv
