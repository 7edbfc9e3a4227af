// The device information read-out against simulated sensors of several
// firmware generations over the program's own framed REST stack; chosen
// answers are replaced where a generation or a broken sensor answers
// differently.
#include "device_gui/ops/device_info.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using Lines = velmora::test::PostedLines;

namespace {

// Every test sensor here starts from the same seed of 11. Profile and initial status vary by test;
// the defaults are the current generation in READY.
sim::SensorConfig config(sim::FirmwareProfile profile = sim::FirmwareProfile::Current,
                         sim::DeviceStatus status = sim::DeviceStatus::READY) {
  sim::SensorConfig c;
  c.seed = 11;
  c.profile = profile;
  c.initial_status = status;
  // An empty list of room monitors leaves no room heart-rate monitor for the sensor, which is why
  // the first test matches its sensor-data line with no HR part.
  c.room_monitors = std::vector<sim::HrMonitor>{};
  return c;
}

// The third member of the reference stays empty; name and address text come from the model that
// the link built.
qfa::DeviceRef ref(sim::SensorModel& model) { return {model.name(), model.address_text(), {}}; }

// Writes go straight to the model, not over the link, so set-up needs no client and never passes
// through the overrides. On failure ASSERT_TRUE only leaves this helper; the calling test goes on
// with the failure recorded.
void put(sim::SensorModel& model, const std::string& uri, const sim::Json& body, sim::Method method = sim::Method::PUT) {
  const auto answer = model.handle(method, uri, body);
  ASSERT_TRUE(answer.is_ok()) << uri << ": " << answer.message;
}

// Fixed answers for a resource.
qfa::Handler answer(qfa::Json value) {
  // The value is captured by copy, so the handler ignores the request and gives the same JSON on
  // every call, whatever the method.
  return [value](qfa::RestCall&) { return qfa::RouteResult(value); };
}
qfa::Handler status(int code) {
  // Answers every call to the resource with this bare status code, which lets a case play a
  // missing (404) resource.
  return [code](qfa::RestCall&) { return qfa::RouteResult(code); };
}

TEST(DeviceInfo, CurrentSensorGivesEveryLineInOrder) {
  // The fixed /mem answer, 400 of 1000 buckets used, makes the storage line read 40% full.
  SensorLink link(config(), {{"/mem", answer({{"bucket_usage", 400}, {"bucket_count", 1000}})}});
  auto& model = link.model();
  model.set_battery_override(3.912);
  // A device number of -5 with transmission type 0x51 gives the extended id 393211 that both the
  // text line and the report expect; the helper test at the end checks the same pair.
  put(model, "/hr/ant/pair", {{"cmd", 1}, {"dev_number", -5}, {"tx_type", 0x51}}, sim::Method::POST);
  // The address goes in as twelve bare hex digits and comes back as colon-separated pairs,
  // followed by the name in brackets.
  put(model, "/hr/ble/pair", {{"cmd", 1}, {"addr", "123456789ABC"}, {"name", "HRM"}}, sim::Method::POST);
  // Sex 1 shows as "female". No pos is written here, yet the line shows "chest" and the report
  // carries 2.
  put(model, "/user/settings", {{"id", "P-07"}, {"age", 34}, {"weight", 70}, {"height", 180}, {"sex", 1}});
  // T1off of 0.0 comes back as "0.0" because the key-value format keeps the decimal point of whole
  // floating values.
  put(model, "/cbta/settings", {{"S0", 11.5}, {"S1", 0.25}, {"T0off", -0.125}, {"T1off", 0.0}});
  put(model, "/cbtap1/settings", {{"Tni_off", 0.3}});

  Lines out;
  // The map names channel 1 "nimba", which the sensor reports; the entry for id 2 is not used.
  const auto report = ops::device_info(link.client(), ref(model), {{1, "nimba"}, {2, "beta"}}, out.notify());
  // Fourteen lines: the thirteen fixed ones compared below, plus the sensor-data line, whose
  // simulated values are only matched by a pattern.
  ASSERT_EQ(out.lines.size(), 14u);
  const std::vector<std::string> expected{
      "ANT ID: " + std::to_string(model.ant_number()),
      "Firmware version: 1.4.2",
      "Firmware channel: nimba (id: 1)",
      "Battery voltage: 3.912V (66%)",
      "Permission level: A",
      "Storage: 40% full",
      "Paired ANT HRMs: [393211]",
      "Paired BLE HRMs: ['12:34:56:78:9A:BC(HRM)']",
      "Standby mode: disabled",
      "Algorithm mode: Switch upon HR availability",
      "Temperatures via ANT Moxy profile: Disabled",
      "User settings: id=\"P-07\", age=34, weight=70, height=180, sex=\"female\", pos=\"chest\"",
      "Calibration: S0=11.5, S1=0.25, T0off=-0.125, T1off=0.0, Tni_off=0.3",
  };
  // The streamed index tells which line was out of place.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.lines[i], expected[i]) << i;
  // No monitor of the room is paired, so no heart rate.
  EXPECT_TRUE(std::regex_match(out.lines.back(), std::regex(R"(Sensor data: Tskin=\d+\.\d\d°C, HF=-?\d+, Tcore=\d+\.\d\d°C \(q\d\))")))
      << out.lines.back();

  // The same values as numbers for scripts.
  EXPECT_EQ(report["ant_id"], model.ant_number());
  // The report holds numbers rather than texts, so only the channel id is kept, not its name.
  EXPECT_EQ(report["firmware_channel_id"], 1);
  EXPECT_DOUBLE_EQ(report["battery_voltage"].get<double>(), 3.912);
  // The report holds 0.66, the same figure as the line's 66%, and not the finer estimate of about
  // 0.658 for 3.912 V.
  EXPECT_DOUBLE_EQ(report["battery_charge"].get<double>(), 0.66);
  EXPECT_DOUBLE_EQ(report["storage_fill"].get<double>(), 0.4);
  EXPECT_EQ(report["paired_ant_hrms"], qfa::Json::array({393211}));
  EXPECT_EQ(report["paired_ble_hrms"][0]["addr"], "12:34:56:78:9A:BC");
  // false here matches the text "Standby mode: disabled".
  EXPECT_EQ(report["standby_allowed"], false);
  EXPECT_EQ(report["user_settings"]["sex"], 1);
  // The report keeps pos as the number 2, which the line shows as "chest".
  EXPECT_EQ(report["user_settings"]["pos"], 2);
  EXPECT_TRUE(report["sensor_data"]["t_skin"].is_number());
}

// Each case replaces only the answers that differ; every other resource answers as the simulated
// generation would.
TEST(DeviceInfo, FallbacksOfOtherGenerations) {
  struct Case {
    std::string name;
    sim::FirmwareProfile profile;
    SensorLink::Overrides overrides;
    std::vector<std::string> present;  // lines that must be there
    std::vector<std::string> absent;   // line starts that must not
  };
  // The cases cover several fallbacks. Channel 7 is missing from the map and shows as unknown with
  // its id, while no id at all shows "none". A percentage of 0 or no percentage is replaced by the
  // voltage estimate, held at 1% for 3.5 V and 100% for 4.15 V. Storage without a bucket count is
  // reported as unsupported rather than as an error.
  const std::vector<Case> cases{
      {"channel not in the map, no percentage, logging data",
       sim::FirmwareProfile::Current,
       {{"/fw", answer({{"channel", 7}})},
        {"/battery", answer({{"v", 3912}})},
        {"/mem", answer({{"bucket_usage", 400}, {"bucket_count", 1000}})},
        {"/info/settings", answer({{"s", 2}})}},
       {"Firmware channel: unknown (id: 7)", "Battery voltage: 3.912V (66%)",
        "Storage: 40% full (1.1hrs of logging data)"},
       {}},
      {"percentage 0 and limits of the estimate, no channel id",
       sim::FirmwareProfile::Current,
       {{"/fw", answer(qfa::Json::object())}, {"/battery", answer({{"v", 3500}, {"p", 0}})}},
       {"Firmware channel: unknown (id: none)", "Battery voltage: 3.500V (1%)"},
       {}},
      {"full battery estimate, storage without a count",
       sim::FirmwareProfile::Current,
       {{"/battery", answer({{"v", 4150}})}, {"/mem", answer({{"bucket_usage", 10}})}},
       {"Battery voltage: 4.150V (100%)", "Storage: usage report not supported", "Standby mode: disabled"},
       {}},
      {"ANT-only pairing",
       sim::FirmwareProfile::AntOnlyHr,
       {},
       {"Paired ANT HRMs: None"},
       {"Paired BLE HRMs", "Paired HRMs: HR not supported"}},
      {"no heart-rate resources", sim::FirmwareProfile::NoHr, {}, {"Paired HRMs: HR not supported"}, {"Paired ANT"}},
      {"standby from the older resource",
       sim::FirmwareProfile::NoDeviceSettings,
       {},
       {"Standby mode: disabled"},
       {"Algorithm mode", "Temperatures via ANT Moxy"}},
      {"\"standby\" false: the older resource decides",
       sim::FirmwareProfile::Current,
       {{"/device/settings", answer({{"standby", false}})}, {"/standby/settings", answer({{"allowed", true}})}},
       {"Standby mode: allowed"},
       {"Algorithm mode"}},
      {"no standby anywhere",
       sim::FirmwareProfile::Current,
       {{"/device/settings", status(404)}, {"/standby/settings", status(404)}},
       {"Standby mode: not supported"},
       {"Algorithm mode", "Temperatures via ANT Moxy"}},
  };
  // Each case gets a fresh link, so the overrides and written state of one case never reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensorLink link(config(c.profile), c.overrides);
    Lines out;
    // Only channel 1 is in the map, which is why the override to channel 7 reads "unknown (id:
    // 7)".
    ops::device_info(link.client(), ref(link.model()), {{1, "nimba"}}, out.notify());
    // Expected lines must be present in full; unwanted ones are checked by their start only.
    for (const auto& line : c.present) EXPECT_EQ(out.line(line), line);
    for (const auto& start : c.absent) EXPECT_FALSE(out.has(start)) << start;
    // In every case the read-out carries on to its last line, the sensor data.
    EXPECT_TRUE(out.has("Sensor data: "));
  }
}

TEST(DeviceInfo, SensorDataFollowsStatePermissionAndStorageFormat) {
  // Raw values: skin -250, core (37536 as a signed 16-bit number).
  const qfa::Json current{{"skin", -250}, {"cbt", 37536 - 65536}, {"hf", 12}, {"quality", 3}, {"bpm", 61}};
  struct Case {
    std::string name;
    sim::FirmwareProfile profile;
    sim::DeviceStatus status;
    std::string key;  // permission key; its first letter is the level
    std::optional<qfa::Json> format;  // "/cbta/data" answer; none: the sensor's own
    std::string line;
    bool data_read;
  };
  using P = sim::FirmwareProfile;
  using S = sim::DeviceStatus;
  // Only the skin value moves with the storage format: raw -250 reads -2.50 with format 1, 65.29
  // with format 0 and -250.00 with format 2, while Tcore stays 37.54. Level B drops Tcore and C
  // drops HF; D and the shipping state give a fixed text instead of values.
  const std::vector<Case> cases{
      {"A, format 1", P::Current, S::READY, "a-1", {}, "Sensor data: Tskin=-2.50°C, HF=12, Tcore=37.54°C (q3), HR=61", true},
      {"B shows HF, not Tcore", P::Current, S::LOGGING, "b-1", {}, "Sensor data: Tskin=-2.50°C, HF=12, HR=61", true},
      {"C shows Tcore, not HF", P::Current, S::MEASURING, "c-1", {}, "Sensor data: Tskin=-2.50°C, Tcore=37.54°C (q3), HR=61", true},
      {"D is encrypted", P::Current, S::READY, "d-1", {}, "Sensor data: all encrypted", false},
      {"format 0 (no format resource)", P::Legacy, S::READY, "a-1", {}, "Sensor data: Tskin=65.29°C, HF=12, Tcore=37.54°C (q3), HR=61", true},
      {"format 0 given", P::Current, S::READY, "a-1", qfa::Json{{"format", 0}}, "Sensor data: Tskin=65.29°C, HF=12, Tcore=37.54°C (q3), HR=61", true},
      {"format 2 as received", P::Current, S::READY, "a-1", qfa::Json{{"format", 2}}, "Sensor data: Tskin=-250.00°C, HF=12, Tcore=37.54°C (q3), HR=61", true},
      {"shipping", P::Current, S::SHIPPING, "a-1", {}, "Sensor data: no read-out in current device state", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts reads of the sensor's own /cbta/data, which tells whether the read-out went on to
    // read data.
    std::atomic<int> format_reads{0};
    // The spy needs the model that the link creates, so it captures this pointer by reference and
    // the pointer is filled after construction. link is declared later and destroyed first, so the
    // reference outlives every call.
    std::shared_ptr<sim::SensorModel> model_for_spy;
    SensorLink::Overrides overrides{{"/cbta/data/curr", answer(current)}};
    if (c.format) {
      overrides["/cbta/data"] = answer(*c.format);
    } else if (c.profile != P::Legacy) {
      overrides["/cbta/data"] = [&](qfa::RestCall& call) {
        ++format_reads;
        return SensorLink::pass_on(*model_for_spy, call);
      };
    }
    SensorLink link(config(c.profile, c.status), overrides);
    model_for_spy = link.model_ptr();
    // Set before the read-out, so the level that decides which fields are shown is already fixed
    // when the data line is built.
    put(link.model(), "/perm/settings", {{"rkey", c.key}});
    Lines out;
    const auto report = ops::device_info(link.client(), ref(link.model()), {}, out.notify());
    EXPECT_EQ(out.lines.back(), c.line);
    if (!c.format && c.profile != P::Legacy) {
      // In the encrypted and shipping cases the format is never read: the read-out stops before
      // fetching data.
      EXPECT_EQ(format_reads.load() > 0, c.data_read);
    }
    // sensor_data is an object only when values were actually read.
    EXPECT_EQ(report["sensor_data"].is_object(), c.data_read);
  }
}

// A failing step makes run_utility_on_client return false, and its error becomes the last line.
// The cases also fix the step order: storage comes right after the permission level, and the
// algorithm mode right after standby.
TEST(DeviceInfo, AFailureEndsTheReadOutAndKeepsTheLinesBefore) {
  struct Case {
    std::string name;
    SensorLink::Overrides overrides;
    std::string last_good;  // the line before the error
    std::string error;
  };
  const std::vector<Case> cases{
      {"bucket count 0", {{"/mem", answer({{"bucket_usage", 0}, {"bucket_count", 0}})}}, "Permission level: A",
       "Error: /mem reports a bucket count of 0"},
      {"algorithm mode outside its table", {{"/device/settings", answer({{"standby", true}, {"hrmode", 7}})}},
       "Standby mode: allowed", "Error: 7 is not a valid AlgoMode"},
      {"no battery voltage", {{"/battery", answer({{"p", 50}})}}, "Firmware channel: unknown (id: 1)",
       "Error: /battery has no \"v\""},
      {"missing unconditional resource", {{"/cbtap1/settings", status(404)}}, "Temperatures via ANT Moxy profile: Disabled",
       "Error: request error: GET /cbtap1/settings -> 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensorLink link(config(), c.overrides);
    Lines out;
    // The link is opened inside the callback, so the utility posts "Connecting to device" before
    // any read. The empty channel map is why the firmware line reads "unknown (id: 1)".
    const bool ok = ops::run_utility_on_client([&] { return link.open(); }, ref(link.model()), out.notify(),
                                               ops::device_info_sequence({}));
    EXPECT_FALSE(ok);
    // There are at least three lines: connecting, the last good line and the error.
    ASSERT_GE(out.lines.size(), 3u);
    EXPECT_EQ(out.lines.front(), "Connecting to device '" + link.model().name() + "'");
    EXPECT_EQ(out.lines[out.lines.size() - 2], c.last_good);
    EXPECT_EQ(out.lines.back(), c.error);
  }
}

TEST(DeviceInfo, HelpersFormMonitorIdsAndTexts) {
  EXPECT_EQ(ops::extended_ant_id(-5, 0x51), 393211);
  // With transmission type 0x01 the device number 1234 comes back unchanged, while 0x51 turns -5
  // into 393211.
  EXPECT_EQ(ops::extended_ant_id(1234, 0x01), 1234);
  EXPECT_EQ(ops::ble_monitor_text("123456789ABC", "HRM"), "12:34:56:78:9A:BC(HRM)");
}

}  // namespace
