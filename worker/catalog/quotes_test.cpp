/*
 * Checks the quote functions through table-driven cases: latest_quote's session rules, ties,
 * invalid fields and tick settings; read_reference; and confirmed. read_reference runs against a
 * scripted client and a fake clock, so retries, deadlines, fallbacks and stop requests run without
 * waiting. ScriptedClient replays its answers in order and keeps repeating the last one. A single
 * failing answer therefore stands for a chart that never finishes loading. confirmed is fed bars
 * stamped with New York wall times.
 */
#include "worker/catalog/quotes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/stopping.h"
#include "worker/testing/fake_clock.h"
#include "worker/testing/recording_client.h"

namespace qv {
namespace {

// ---- latest_quote ----------------------------------------------------------------------------

struct QuoteCase {
  // Goes into SCOPED_TRACE so a failing row names itself.
  const char* name;
  Value snapshot;
  // An empty source marks a snapshot expected to throw.
  const char* source;
  double price;
  double time;
};

TEST(LatestQuote, SessionRulesAndTies) {
  const QuoteCase cases[] = {
      {"regular: latest time wins",
       Value::object({{"last_price", 10.0}, {"lp_time", 100}, {"rtc", 11.0}, {"rtc_time", 200}}),
       "rtc", 11.0, 200},
      {"pre-market: rtc beats a later last price",
       Value::object({{"session", "pre_market"},
                      {"last_price", 10.0},
                      {"lp_time", 300},
                      {"rtc", 11.0},
                      {"rtc_time", 200}}),
       "rtc", 11.0, 200},
      {"pre-market without rtc_time: last price competes and wins",
       Value::object({{"session", "pre_market"},
                      {"last_price", 10.0},
                      {"lp_time", 300},
                      {"rtc", 11.0},
                      {"ntc", 12.0},
                      {"ntc_time", 200}}),
       "last_price", 10.0, 300},
      {"post-market: last price skipped even when invalid; rtc wins the tie with ntc",
       Value::object({{"session", "post_market"},
                      {"last_price", "x"},
                      {"rtc", 11.0},
                      {"rtc_time", 200},
                      {"ntc", 12.0},
                      {"ntc_time", 200}}),
       "rtc", 11.0, 200},
      {"out of session: the last price takes the regular close time",
       Value::object({{"session", "out_of_session"},
                      {"last_price", 10.0},
                      {"lp_time", 900},
                      {"regular_close_time", 500},
                      {"rtc", 11.0},
                      {"rtc_time", 400}}),
       "last_price", 10.0, 500},
      {"out of session: a later ntc then wins",
       Value::object({{"session", "out_of_session"},
                      {"last_price", 10.0},
                      {"lp_time", 900},
                      {"regular_close_time", 500},
                      {"ntc", 12.0},
                      {"ntc_time", 600}}),
       "ntc", 12.0, 600},
      {"out of session without close time keeps lp_time",
       Value::object({{"session", "out_of_session"},
                      {"last_price", 10.0},
                      {"lp_time", 900},
                      {"regular_close_time", 0},
                      {"ntc", 12.0},
                      {"ntc_time", 600}}),
       "last_price", 10.0, 900},
      {"overnight tie: ntc preferred",
       Value::object({{"session", "overnight"},
                      {"last_price", 10.0},
                      {"lp_time", 200},
                      {"ntc", 12.0},
                      {"ntc_time", 200}}),
       "ntc", 12.0, 200},
      {"regular tie: last price preferred",
       Value::object({{"session", "regular"},
                      {"last_price", 10.0},
                      {"lp_time", 200},
                      {"ntc", 12.0},
                      {"ntc_time", 200}}),
       "last_price", 10.0, 200},
      {"tie without the preferred source: earlier source",
       Value::object({{"rtc", 11.0}, {"rtc_time", 200}, {"ntc", 12.0}, {"ntc_time", 200}}), "rtc",
       11.0, 200},
      {"decimal texts count as numbers",
       Value::object({{"last_price", "101.25"}, {"lp_time", " 150 "}}), "last_price", 101.25, 150},
      {"bool, zero, negative and NaN prices are missing",
       Value::object({{"last_price", true},
                      {"lp_time", 900},
                      {"rtc", 0},
                      {"rtc_time", 900},
                      {"ntc", std::nan("")},
                      {"ntc_time", 900},
                      {"session", "regular"}}),
       "", 0, 0},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty source means no candidate qualifies, so only the throw is checked.
    if (!*c.source) {
      EXPECT_THROW(latest_quote(c.snapshot), RuntimeError);
      continue;
    }
    Value q = latest_quote(c.snapshot);
    // Only the three base keys appear, in this order, since no case supplies minmov with
    // pricescale or a ladder text.
    EXPECT_EQ(q.as_object().keys(), (std::vector<std::string>{"price", "time", "source"}));
    EXPECT_EQ(q.at("source"), Value(c.source));
    // Integer times such as 200 must come back as floats, because quote_number hands back doubles.
    EXPECT_TRUE(q.at("price").is_float());
    EXPECT_EQ(q.at("price").as_float(), c.price);
    EXPECT_TRUE(q.at("time").is_float());
    EXPECT_EQ(q.at("time").as_float(), c.time);
  }
}

TEST(LatestQuote, NoQualifyingSource) {
  // None of these snapshots has a source with both a valid price and a valid time. They cover an
  // empty snapshot, a missing time, a negative price and a false time, and a record price and an
  // infinite price.
  const Value snapshots[] = {
      Value::object(),
      Value::object({{"last_price", 10.0}}),  // no time
      Value::object({{"last_price", -1}, {"lp_time", 10}, {"rtc", 5.0}, {"rtc_time", false}}),
      Value::object({{"last_price", Value::object()},
                     {"lp_time", 10},
                     {"ntc", std::numeric_limits<double>::infinity()},
                     {"ntc_time", 10}}),
  };
  for (const Value& s : snapshots) {
    try {
      latest_quote(s);
      // Reached only when no exception was thrown; json_line names the offending snapshot.
      ADD_FAILURE() << json_line(s);
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "Selected chart has no timestamped current quote; try again when quotes load");
    }
  }
}

TEST(LatestQuote, TickSettings) {
  Value base = Value::object({{"last_price", 10.0}, {"lp_time", 100}});
  Value q = base.shallow_copy();
  // minmov 1 over pricescale 100 gives tick_size 0.01.
  q.set("minmov", 1).set("pricescale", 100).set("variable_tick_size", "");
  Value r = latest_quote(q);
  EXPECT_EQ(r.as_object().keys(), (std::vector<std::string>{"price", "time", "source", "tick_size",
                                                            "variable_tick_size"}));
  EXPECT_EQ(r.at("tick_size"), Value(0.01));
  EXPECT_EQ(r.at("variable_tick_size"), Value(""));  // an empty ladder text is still copied

  q = base.shallow_copy();
  // A zero pricescale is not a valid number, so no tick_size is set.
  q.set("minmov", 1).set("pricescale", 0).set("variable_tick_size", 0.01);
  r = latest_quote(q);
  EXPECT_FALSE(r.contains("tick_size"));
  EXPECT_FALSE(r.contains("variable_tick_size"));  // a number is not a ladder text
}

// ---- read_reference --------------------------------------------------------------------------

using testing::FakeClock;
using testing::RecordingClient;

// Answers each quote_snapshot call from a script of answers (a snapshot, or an error to throw) and
// records every call; the last entry repeats.
class ScriptedClient : public RecordingClient {
 public:
  // Makes the final scripted answer serve every later call.
  ScriptedClient() { repeat_last_answer(); }
  void then(Answer answer) { answer_with("quote_snapshot", std::move(answer)); }
};

ScriptedClient::Answer snapshot(double price, double time) {
  return [=] { return Value::object({{"last_price", price}, {"lp_time", time}}); };
}
ScriptedClient::Answer failing(const char* message) {
  return [=]() -> Value { throw RuntimeError(message); };
}

TEST(ReadReference, RetriesWhileQuotesLoad) {
  ScriptedClient client;
  // The first answer raises a loading error. The second has no quote and raises NO_QUOTE, which
  // also counts as loading. The third succeeds, so there are three calls and two pauses.
  client.then(failing("Selected chart quotes have not loaded"));
  client.then([]() -> Value { return Value::object({{"session", "regular"}}); });  // no quote yet
  client.then(snapshot(12.5, 500));
  FakeClock clock;
  Value q = read_reference(client, 4.0, Value(), clock);
  EXPECT_EQ(q.at("price"), Value(12.5));
  EXPECT_EQ(client.calls(), (std::vector<std::string>(3, "quote_snapshot {}")));
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.2, 0.2}));
}

TEST(ReadReference, DeadlineWithoutFallbackFails) {
  ScriptedClient client;
  // This one answer repeats, so every read fails until the deadline.
  client.then(failing("Selected chart quotes have not loaded"));
  FakeClock clock;
  try {
    read_reference(client, 4.0, Value(), clock);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Chart quotes are still loading. Wait a moment, then click Draw levels.");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const RuntimeError& cause) {
      EXPECT_STREQ(cause.what(), "Selected chart quotes have not loaded");
    }
  }
  // Reads at 0, 0.2, ... up to the one that finds the deadline reached (about 21 reads).
  EXPECT_GE(client.calls().size(), 20u);
  EXPECT_LE(client.calls().size(), 22u);
  // The deadline is measured on the fake clock, which only its sleeps move forward.
  EXPECT_GE(clock.now, 1004.0);
}

TEST(ReadReference, AtLeastOneReadEvenWithoutTime) {
  // Both timeouts have already passed at the first check, yet one read still happens.
  for (double timeout : {0.0, -1.0}) {
    ScriptedClient client;
    client.then(snapshot(10.0, 100));
    FakeClock clock;
    EXPECT_EQ(read_reference(client, timeout, Value(), clock).get("price"), Value(10.0));

    ScriptedClient loading;
    loading.then(
        failing("Selected chart has no timestamped current quote; try again when quotes load"));
    // With no fallback, the single loading error turns into STILL_LOADING at once.
    EXPECT_THROW(read_reference(loading, timeout, Value(), clock), RuntimeError);
    EXPECT_EQ(loading.calls().size(), 1u);
  }
}

TEST(ReadReference, OtherErrorsPropagateAtOnce) {
  ScriptedClient client;
  client.then(failing("Selected chart quote symbol mismatch"));
  FakeClock clock;
  // Even with a fallback present, a non-loading error is thrown rather than replaced by the
  // fallback.
  Value fallback = Value::object({{"price", 9.0}, {"time", 50.0}, {"source", "last_price"}});
  try {
    read_reference(client, 4.0, fallback, clock);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Selected chart quote symbol mismatch");
  }
  EXPECT_EQ(client.calls().size(), 1u);

  ScriptedClient invalid;
  // The message matches a loading phrase, but only a RuntimeError is retried.
  invalid.then([]() -> Value { throw ValueError("quotes have not loaded"); });  // wrong kind
  EXPECT_THROW(read_reference(invalid, 4.0, Value(), clock), ValueError);
  EXPECT_EQ(invalid.calls().size(), 1u);
  // Neither client caused a pause.
  EXPECT_TRUE(clock.sleeps.empty());
}

// The pause between reads ends with the stop request, on the real clock as on the fake one; the
// fallback is not returned for a stopped read.
TEST(ReadReference, StopEndsTheWait) {
  Value fallback = Value::object({{"price", 9.0}, {"time", 50.0}, {"source", "last_price"}});
  for (bool fake : {true, false}) {
    SCOPED_TRACE(fake ? "fake clock" : "system clock");
    ScriptedClient client;
    client.then(failing("Selected chart quotes have not loaded"));
    StopSource stop;
    FakeClock fake_clock;
    // system_clock sleeps for real, so on that path the stop must arrive from another thread
    // during a pause.
    Clock& clock = fake ? static_cast<Clock&>(fake_clock) : system_clock();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(fake ? 0 : 300));
      stop.request();
    });
    // On the fake clock the stop is requested before the call, so the first pause already finds
    // stop_fd readable.
    if (fake) stopper.join();
    const auto started = std::chrono::steady_clock::now();
    // A fallback is supplied, yet RequestStopped comes out, because the pause lies outside the
    // retry's catch.
    EXPECT_THROW(read_reference(client, 15.0, fallback, clock, stop.fd()), RequestStopped);
    // Well before the 15 s bound: a few reads 0.2 s apart, then the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (!fake) stopper.join();
    EXPECT_GE(client.calls().size(), 1u);
  }
}

TEST(ReadReference, Fallback) {
  FakeClock clock;
  Value fallback = Value::object({{"price", 9.0},
                                  {"time", 500.0},
                                  {"source", "last_price"},
                                  {"tick_size", 0.05},
                                  {"variable_tick_size", "0.01 1 0.05"}});
  {
    // Equal times: the new quote, with the fallback's tick fields appended.
    ScriptedClient client;
    // Equal time 500: the new quote wins the >= comparison and receives both of the fallback's
    // tick fields.
    client.then(snapshot(10.0, 500));
    Value q = read_reference(client, 1.0, fallback, clock);
    // A new record, not the fallback.
    EXPECT_FALSE(q.same_container(fallback));
    EXPECT_EQ(q.at("price"), Value(10.0));
    EXPECT_EQ(q.as_object().keys(), (std::vector<std::string>{"price", "time", "source",
                                                              "tick_size", "variable_tick_size"}));
    EXPECT_EQ(q.at("tick_size"), Value(0.05));
  }
  {
    // The new quote keeps its own tick size.
    ScriptedClient client;
    client.then([] {
      return Value::object(
          {{"last_price", 10.0}, {"lp_time", 600}, {"minmov", 1}, {"pricescale", 100}});
    });
    Value q = read_reference(client, 1.0, fallback, clock);
    // The quote's own tick_size stays; only the missing ladder is copied, so it comes last.
    EXPECT_EQ(q.at("tick_size"), Value(0.01));
    EXPECT_EQ(q.as_object().keys().back(), "variable_tick_size");
  }
  {
    // An older new quote: the fallback record itself, unchanged.
    ScriptedClient client;
    client.then([] {
      // lp_time 400 is older than the fallback's 500. The new quote's tick of 1 / 4 = 0.25 never
      // shows, because the fallback is returned as it is.
      return Value::object(
          {{"last_price", 10.0}, {"lp_time", 400}, {"minmov", 1}, {"pricescale", 4}});
    });
    Value before = fallback.deep_copy();
    Value q = read_reference(client, 1.0, fallback, clock);
    EXPECT_TRUE(q.same_container(fallback));
    // The ladder was copied into the new quote, not the other way round, so the fallback is
    // unchanged.
    EXPECT_EQ(fallback, before);
  }
  {
    // Still loading at the deadline: the fallback, silently.
    ScriptedClient client;
    client.then(failing("Selected chart quotes have not loaded"));
    Value q = read_reference(client, 1.0, fallback, clock);
    EXPECT_TRUE(q.same_container(fallback));
    // A 1 s timeout with 0.2 s pauses allows about six reads; at least five are required.
    EXPECT_GE(client.calls().size(), 5u);
  }
}

// ---- confirmed -------------------------------------------------------------------------------

Value bar_at(const CivilDate& day, int hour, int minute = 0) {
  // The bar's time is the epoch of that New York wall time.
  return Value::object({{"time", ny_epoch(day, hour, minute)}, {"close", 1.0}});
}

TEST(Confirmed, TodaysBarOnlyAfterTheClose) {
  const CivilDate monday{2024, 6, 10}, tuesday{2024, 6, 11}, wednesday{2024, 6, 12};
  Value bars =
      Value::list({bar_at(monday, 9, 30), bar_at(tuesday, 9, 30), bar_at(wednesday, 9, 30)});
  struct Case {
    CivilDate day;
    int hour;
    int minute;
    bool us_equity;
    std::size_t kept;
  };
  const CivilDate july3{2024, 7, 3};
  Value early = Value::list({bar_at({2024, 7, 2}, 9, 30), bar_at(july3, 9, 30)});
  // Tuesday at 15:59 keeps only Monday; at 16:00 Tuesday joins; Wednesday's bar needs Wednesday's
  // close.
  const Case cases[] = {
      {tuesday, 15, 59, true, 1},
      {tuesday, 16, 0, true, 2},  // the bar dated after today is dropped
      {tuesday, 16, 0, false, 2},
      {wednesday, 23, 59, true, 3},
  };
  for (const Case& c : cases) {
    Value kept = confirmed(bars, ny_epoch(c.day, c.hour, c.minute), c.us_equity);
    EXPECT_EQ(kept.size(), c.kept) << iso_date(c.day) << " " << c.hour << ":" << c.minute;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(kept.at(i).same_container(bars.at(i)));  // the records themselves
    }
  }
  // 3 July 2024 is a Wednesday, an early close at 13, so its bar counts from 13:00 for a US equity
  // but only from 16:00 otherwise.
  EXPECT_EQ(confirmed(early, ny_epoch(july3, 12, 59)).size(), 1u);
  EXPECT_EQ(confirmed(early, ny_epoch(july3, 13, 0)).size(), 2u);
  EXPECT_EQ(confirmed(early, ny_epoch(july3, 13, 0), false).size(), 1u);
  EXPECT_EQ(confirmed(early, ny_epoch(july3, 16, 0), false).size(), 2u);
  // confirmed always builds a new list, even when every bar is kept.
  EXPECT_FALSE(confirmed(bars, std::nullopt).same_container(bars));
}

TEST(Confirmed, BarDayIsTheNewYorkDate) {
  // 00:30 UTC on 12 June is 20:30 New York time on 11 June.
  const double utc_0030 = ny_epoch({2024, 6, 11}, 20, 30);
  Value bars = Value::list({Value::object({{"time", utc_0030}})});
  EXPECT_EQ(confirmed(bars, ny_epoch({2024, 6, 11}, 21, 0)).size(), 1u);
  // `now` itself is read in New York time: 02:00 UTC on 12 June is still 11 June, after the close.
  EXPECT_EQ(confirmed(bars, utc_0030 + 1.5 * 3600).size(), 1u);
  // At 15:00 on 11 June the bar is today's and the close has not come.
  EXPECT_EQ(confirmed(bars, ny_epoch({2024, 6, 11}, 15, 0)).size(), 0u);
}

}  // namespace
}  // namespace qv
