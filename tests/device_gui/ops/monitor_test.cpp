// The live monitor's rules driven by a fake clock: when an alert fires and
// clears, what a reading without a usable value does, how long a sensor
// stays fresh, what the histories keep and how a reading is written out.
#include "device_gui/ops/monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace device_gui::ops;

struct Sample {
  // Time is in seconds and temperature in °C. Quality 0 marks a reading without a usable value.
  double t;
  double temp;
  int quality = 3;
};

// Every reading is a LOGGING one at -60 dBm. The CSV and JSON expectations below rely on these
// defaults.
MonitorReading reading(double t, double temp, int quality = 3, std::string address = "C6:55:44:33:AB:CD",
                       std::string name = "NIMBA AB:CD") {
  MonitorReading r;
  r.time_s = t;
  r.address = std::move(address);
  r.name = std::move(name);
  r.state = DeviceStatus::LOGGING;
  r.core_temp = temp;
  r.quality = quality;
  r.rssi = -60;
  return r;
}

std::string describe(const AlertChange& c) {
  // Time is cut to whole seconds, so 59.9 would print as @59.
  return std::string(c.fired ? "fired " : "cleared ") + (c.side == AlertSide::Above ? "above" : "below") + " @" +
         std::to_string(static_cast<int>(c.time_s));
}

struct AlertCase {
  const char* what;
  std::vector<Sample> samples;
  std::vector<std::string> changes;
};

// The cases show these rules. A run beyond a threshold fires once it spans the 60 s hold (first
// reading at 0, fires at 60, not at 59.9). Values exactly on a threshold are inside. Quality 0
// readings are skipped. A 35 s silence makes the sensor stale and restarts the run, so it fires at
// 55 + 60 = 115. Clearing needs a full hold back inside, from 70 to 130. A spike at 110 restarts
// clearing from 120, so it clears at 180.
TEST(MonitorAlerts, ReadingSequencesFireAndClearOnlyAfterTheHold) {
  // Defaults: above 39.0, below 35.0, hold 60 s.
  const std::vector<AlertCase> cases{
      {"held above exactly the hold", {{0, 39.2}, {20, 39.3}, {40, 39.3}, {60, 39.1}}, {"fired above @60"}},
      {"one reading short of the hold", {{0, 39.2}, {20, 39.3}, {40, 39.3}, {59.9, 39.1}}, {}},
      {"noise spike shorter than the hold", {{0, 37.0}, {10, 39.5}, {40, 39.6}, {50, 38.9}, {100, 39.4}}, {}},
      {"exactly on the thresholds is inside", {{0, 39.0}, {20, 39.0}, {40, 39.0}, {60, 39.0}, {80, 35.0}, {100, 35.0}, {120, 35.0}, {140, 35.0}}, {}},
      {"quality 0 is left out", {{0, 39.5, 0}, {20, 39.6, 0}, {40, 39.7, 0}, {60, 39.8, 0}, {80, 39.8, 0}}, {}},
      {"quality 0 neither starts nor breaks a run",
       {{0, 39.5, 0}, {10, 39.5}, {25, 37.0, 0}, {35, 39.5}, {50, 37.0, 0}, {60, 39.5}, {70, 39.6}},
       {"fired above @70"}},
      {"stale sensor: a silence restarts the run",
       {{0, 39.5}, {20, 39.5}, {55, 39.5}, {75, 39.5}, {95, 39.5}, {115, 39.5}},
       {"fired above @115"}},
      {"below the lower threshold", {{0, 34.9}, {20, 34.5}, {40, 34.5}, {60, 34.8}}, {"fired below @60"}},
      {"fires once while it stays beyond", {{0, 39.5}, {20, 39.5}, {40, 39.5}, {60, 39.5}, {80, 39.5}, {100, 39.5}},
       {"fired above @60"}},
      {"clears after the hold back inside",
       {{0, 39.5}, {20, 39.5}, {40, 39.5}, {60, 39.5}, {70, 38.0}, {90, 38.0}, {110, 38.0}, {130, 38.0}},
       {"fired above @60", "cleared above @130"}},
      {"a spike back beyond restarts the clearing",
       {{0, 39.5}, {20, 39.5}, {40, 39.5}, {60, 39.5}, {70, 38.0}, {90, 38.0}, {110, 39.2}, {120, 38.0}, {140, 38.0},
        {160, 38.0}, {180, 38.0}},
       {"fired above @60", "cleared above @180"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Monitor per case, so no run or alert carries over between cases.
    Monitor monitor;
    std::vector<std::string> changes;
    for (const auto& s : c.samples) {
      for (const auto& change : monitor.add(reading(s.t, s.temp, s.quality))) changes.push_back(describe(change));
    }
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(MonitorAlerts, ThresholdsAndHoldAreSettableAndTheRowShowsTheFiringSide) {
  // Order: above, below, hold in seconds. With a 5 s hold, the second reading fires. The text
  // shows the threshold to one decimal and the reading to two.
  Monitor monitor({38.0, 36.0, 5.0});
  EXPECT_TRUE(monitor.add(reading(0, 38.1)).empty());
  const auto fired = monitor.add(reading(5, 38.2));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(alert_text(fired[0], monitor.thresholds()), "Alert: NIMBA AB:CD (C6:55:44:33:AB:CD) above 38.0 °C: 38.20 °C");
  EXPECT_EQ(monitor.sensor("C6:55:44:33:AB:CD")->alert, AlertSide::Above);
  EXPECT_EQ(monitor.firing_count(), 1);
  // Another sensor's readings never touch this one's alert.
  monitor.add(reading(6, 37.0, 3, "C6:55:44:33:00:01", "NIMBA 00:01"));
  monitor.add(reading(20, 37.0, 3, "C6:55:44:33:00:01", "NIMBA 00:01"));
  EXPECT_EQ(monitor.firing_count(), 1);
  // fired_total counts fires over the monitor's life. firing_count counts the alerts active now.
  EXPECT_EQ(monitor.fired_total(), 1);
}

TEST(MonitorSensors, StaleAfterThirtySecondsAndOlderReadingsIgnored) {
  Monitor monitor;
  monitor.add(reading(100, 37.0));
  const auto* sensor = monitor.sensor("C6:55:44:33:AB:CD");
  EXPECT_FALSE(sensor->stale(129.9));
  // A sensor becomes stale at exactly 30 s since it was last heard (130.0), not at 129.9.
  EXPECT_TRUE(sensor->stale(130.0));
  EXPECT_DOUBLE_EQ(sensor->seconds_since_heard(112.5), 12.5);
  // Older than the last reading, so it is ignored and last stays at 100 s with 37.0.
  monitor.add(reading(90, 38.0));  // late report of an older advertisement
  EXPECT_EQ(sensor->last.time_s, 100);
  EXPECT_EQ(core_temp_text(sensor->last), "37.0");
  // A newer reading with quality 0 does become last, shown as a dash, but it adds nothing to
  // recent.
  monitor.add(reading(101, 38.0, 0));
  EXPECT_EQ(core_temp_text(sensor->last), "—");
  EXPECT_EQ(sensor->recent.size(), 1u) << "quality 0 is kept out of the history";
}

TEST(MonitorSensors, SortedByTemperatureHighestFirstOrByName) {
  Monitor monitor;
  monitor.add(reading(0, 37.0, 3, "00:00:00:00:00:01", "NIMBA B"));
  monitor.add(reading(0, 38.5, 3, "00:00:00:00:00:02", "NIMBA C"));
  monitor.add(reading(0, 36.0, 0, "00:00:00:00:00:03", "NIMBA A"));
  // Highest temperature first, with the quality-0 sensor last. by_name sorts by name but returns
  // addresses.
  EXPECT_EQ(monitor.by_temperature(),
            (std::vector<std::string>{"00:00:00:00:00:02", "00:00:00:00:00:01", "00:00:00:00:00:03"}));
  EXPECT_EQ(monitor.by_name(),
            (std::vector<std::string>{"00:00:00:00:00:03", "00:00:00:00:00:01", "00:00:00:00:00:02"}));
}

TEST(MonitorHistory, RecentKeepsThirtyMinutesOnePointPerSecondAndTheSessionIsBounded) {
  // The second argument caps the session's points at 64. An hour at four readings a second is
  // 14400 readings. recent keeps at most one point per second over SPARKLINE_SPAN_S, the newest of
  // each second. The session is thinned to between 32 and 64 points, keeps its first point, and
  // stays strictly increasing.
  Monitor monitor({}, 64);
  // Four readings a second for an hour.
  for (int i = 0; i < 4 * 3600; ++i) monitor.add(reading(i * 0.25, 37.0 + (i % 100) * 0.001));
  const auto* sensor = monitor.sensor("C6:55:44:33:AB:CD");
  ASSERT_FALSE(sensor->recent.empty());
  EXPECT_LE(sensor->recent.size(), 1801u);
  EXPECT_GE(sensor->recent.front().time_s, 3599.75 - SPARKLINE_SPAN_S);
  EXPECT_EQ(sensor->recent.back().time_s, 3599.75) << "the newest of a second is kept";
  const auto& session = sensor->session.points();
  EXPECT_LE(session.size(), 64u);
  EXPECT_GE(session.size(), 32u);
  EXPECT_EQ(session.front().time_s, 0.0) << "the session still starts at its start";
  EXPECT_GT(session.back().time_s, 3500.0);
  for (std::size_t i = 1; i < session.size(); ++i) EXPECT_LT(session[i - 1].time_s, session[i].time_s);
}

TEST(MonitorOutput, CsvAndJsonCarryEveryFieldAndQuoteTheName) {
  auto r = reading(1'766'019'600.25, 37.141, 1, "C6:55:44:33:AB:CD", "=NIMBA \"x\", y");
  // Time is ISO UTC with milliseconds. A name starting with '=' gains a leading apostrophe, inner
  // quotes are doubled, and the whole field is quoted.
  EXPECT_EQ(reading_csv_line(r), "2025-12-18T01:00:00.250Z,C6:55:44:33:AB:CD,\"'=NIMBA \"\"x\"\", y\",logging,37.141,1,-60");
  r.quality = 0;
  r.rssi.reset();
  // substr(25) skips the 24-character timestamp and its comma. Quality 0 empties the temperature
  // field, and a missing rssi empties the last field.
  EXPECT_EQ(reading_csv_line(r).substr(25), "C6:55:44:33:AB:CD,\"'=NIMBA \"\"x\"\", y\",logging,,0,");
  const auto j = reading_json(r);
  EXPECT_TRUE(j["core_temp"].is_null());
  EXPECT_EQ(j["state"], "logging");
  EXPECT_EQ(reading_csv_header(), "time,address,name,state,core_temp_c,quality,rssi_dbm");
}

TEST(MonitorOutput, ANameFromTheAirCannotSteerTheTerminal) {
  // An alert line goes to a terminal: control characters of a name (an
  // escape that clears the screen, a carriage return that overwrites the
  // line) are shown, not obeyed.
  const AlertChange change{"C6:55:44:33:AB:CD", "NIMBA\x1b[2J\rAB:CD", AlertSide::Above, true, 0, 39.5};
  const auto text = alert_text(change, AlertThresholds{});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // Control characters, including DEL, each become '?'. Non-ASCII UTF-8 such as é passes
  // unchanged.
  EXPECT_EQ(display_name("NIMBA\x1b[2J\rAB:CD\x7f"), "NIMBA?[2J?AB:CD?");
  EXPECT_EQ(display_name("NIMBA AB:CD é"), "NIMBA AB:CD é");
}

}  // namespace
