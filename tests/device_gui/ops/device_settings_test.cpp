// Device and wearer settings written to simulated sensors of the current and
// the older firmware generation over the program's own framed REST stack.
// A recorder sits in front of chosen resources: it notes every request that
// reaches them (method, URI and body as sent) and lets the sensor answer.
#include "device_gui/ops/device_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/user_settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using Lines = velmora::test::PostedLines;

namespace {

// "PUT /device/settings {...}" for each request that reached a recorded
// resource, the body in the JSON text the sensor got.
struct Recorder {
  // Shared with every handler copy, so the fixture's recorder sees what handlers inside a link
  // noted.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  // Handlers are built before the link and its model exist; they share this slot, which start()
  // fills after building the link and refills on each later call.
  std::shared_ptr<sim::SensorModel*> model = std::make_shared<sim::SensorModel*>(nullptr);
  // Answers with `code` instead of the sensor when given.
  qfa::Handler handler(std::optional<int> code = std::nullopt) {
    // The lambda copies the shared pointers rather than the recorder, so it stays valid for as
    // long as the link holds it.
    return [seen = seen, model = model, code](qfa::RestCall& call) {
      // Only PUT is told apart; any other method is noted as GET.
      const char* method = call.method() == qfa::RequestMethod::PUT ? "PUT" : "GET";
      seen->push_back(std::string(method) + " " + std::string(call.uri()) +
                      (call.method() == qfa::RequestMethod::PUT ? " " + qfa::dump_json(call.json()) : ""));
      // A chosen code answers without passing the call on, so the request is recorded but the
      // sensor never sees it.
      if (code) return qfa::RouteResult(*code);
      // Otherwise the model reached through the shared slot answers, as it would with no recorder
      // in front.
      return SensorLink::pass_on(**model, call);
    };
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  // A sensor of `profile` whose settings resources are recorded; `codes`
  // answers chosen ones with an error status instead.
  sim::SensorModel& start(sim::FirmwareProfile profile, std::map<std::string, int> codes = {}) {
    sim::SensorConfig config;
    config.seed = 31;
    config.profile = profile;
    SensorLink::Overrides overrides;
    // Only these four settings resources are recorded; requests to any other resource reach the
    // sensor without being noted.
    for (const char* uri : {"/device/settings", "/standby/settings", "/user/settings", "/cbta/settings"}) {
      const auto code = codes.find(uri);
      // A resource with no entry in `codes` gets an empty optional and so passes through to the
      // sensor.
      overrides.emplace(uri, recorder.handler(code == codes.end() ? std::nullopt : std::optional<int>(code->second)));
    }
    // Calling start() again replaces the link and its model. seen is not cleared here; the tests
    // clear it themselves.
    link = std::make_unique<SensorLink>(config, overrides);
    *recorder.model = &link->model();
    return link->model();
  }
  qfa::DeviceRef ref() { return {link->model().name(), link->model().address_text(), {}}; }
  bool run(const ops::DeviceSequence& sequence) {
    // link->open is deferred into the callback, so the utility opens the connection itself on each
    // run.
    return ops::run_utility_on_client([this] { return link->open(); }, ref(), out.notify(), sequence);
  }
  // Reads the model directly, bypassing the link, so the checks made after a run never appear
  // among the recorded requests.
  qfa::Json get(const std::string& uri) { return link->model().handle(sim::Method::GET, uri).body; }
  std::string connecting() { return "Connecting to device '" + link->model().name() + "'"; }

  Recorder recorder;
  std::unique_ptr<SensorLink> link;
  Lines out;
};

TEST_F(SettingsTest, EachChoiceReachesTheSensorOrItsOlderStandbyResource) {
  struct Case {
    std::string name;
    sim::FirmwareProfile profile;
    qfa::Json settings;
    std::vector<std::string> requests;
    std::string last;
    bool applied_in_full = true;  // else the device fails, its last line naming what was not applied
  };
  // On the older generation the sequence still tries /device/settings first. Only when standby is
  // among the settings does it repeat that value on /standby/settings. Any key other than standby
  // ends in a failed run whose last line names it.
  const std::vector<Case> cases{
      {"only standby disabled, older firmware", sim::FirmwareProfile::NoDeviceSettings,
       ops::make_device_settings(false, {}, {}),
       {"PUT /device/settings {\"standby\": false}", "PUT /standby/settings {\"allowed\": false}"},
       "Updated only 'standby' (other settings not supported)."},
      {"only a Moxy mode, older firmware", sim::FirmwareProfile::NoDeviceSettings,
       ops::make_device_settings({}, {}, ops::moxy_mode_from_text("Core on tHb, skin on SmO2")),
       {"PUT /device/settings {\"antmox\": 2}"}, "Not applied (this firmware takes only 'standby'): 'antmox'.", false},
      {"standby with an algorithm mode, older firmware", sim::FirmwareProfile::NoDeviceSettings,
       ops::make_device_settings(false, 3, 0),
       {"PUT /device/settings {\"standby\": false, \"hrmode\": 3, \"antmox\": 0}",
        "PUT /standby/settings {\"allowed\": false}"},
       "Updated only 'standby'. Not applied (this firmware takes only 'standby'): 'hrmode', 'antmox'.", false},
      {"always high activity", sim::FirmwareProfile::Current,
       ops::make_device_settings({}, ops::algo_mode_from_text("Always high activity"), {}),
       {"PUT /device/settings {\"hrmode\": 3}"}, "Settings successfully updated."},
      {"everything at once", sim::FirmwareProfile::Current, ops::make_device_settings(true, 1, 0),
       {"PUT /device/settings {\"standby\": true, \"hrmode\": 1, \"antmox\": 0}"}, "Settings successfully updated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives across cases, so the lines and records of the previous case are cleared by
    // hand.
    out.lines.clear();
    recorder.seen->clear();
    auto& model = start(c.profile);
    // Standby starts allowed, so that "disabled" shows.
    ASSERT_TRUE(model.handle(sim::Method::PUT, "/standby/settings", {{"allowed", true}}).is_ok());
    EXPECT_EQ(run(ops::device_settings_sequence(c.settings)), c.applied_in_full);
    // Exactly three lines; the middle one echoes the settings in the key order they were built
    // with.
    EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Transferring settings " + qfa::dump_json(c.settings),
                                                   c.last}));
    EXPECT_EQ(*recorder.seen, c.requests);
    const auto written = get("/standby/settings");
    // Without standby in the settings, value() gives true, the state written at set-up, so the
    // check proves standby was left alone.
    EXPECT_EQ(written["allowed"], c.settings.value("standby", true));
    // Stored values are compared only on the current generation, whose /device/settings took every
    // key.
    if (c.profile == sim::FirmwareProfile::Current) {
      for (const auto& [key, value] : c.settings.items()) EXPECT_EQ(get("/device/settings")[key], value) << key;
    }
  }
}

TEST_F(SettingsTest, RefusedSettingsAndAFailingFallbackFailTheDevice) {
  // The 400 comes from the recorder, so the sensor never sees the mode, and the request error ends
  // the run.
  start(sim::FirmwareProfile::Current, {{"/device/settings", 400}});
  EXPECT_FALSE(run(ops::device_settings_sequence(ops::make_device_settings({}, 2, {}))));
  EXPECT_EQ(out.lines.back(), "Error: request error: PUT /device/settings -> 400 Bad Request");

  out.lines.clear();
  // A second start() replaces the link. With standby given, the fallback write to
  // /standby/settings fails with 503, and that error is the last line.
  start(sim::FirmwareProfile::NoDeviceSettings, {{"/standby/settings", 503}});
  EXPECT_FALSE(run(ops::device_settings_sequence(ops::make_device_settings(true, {}, {}))));
  EXPECT_EQ(out.lines.back(), "Error: request error: PUT /standby/settings -> 503 Service Unavailable");
}

TEST(DeviceSettingsValues, MapKeysKeepTheirOrderAndModesAreNamedThreeWays) {
  // Keys keep the order of the arguments (standby, hrmode, antmox), not alphabetical order.
  EXPECT_EQ(qfa::dump_json(ops::make_device_settings(false, 3, 2)),
            "{\"standby\": false, \"hrmode\": 3, \"antmox\": 2}");
  // Leaving all three empty gives an empty object, with no null members.
  EXPECT_TRUE(ops::make_device_settings({}, {}, {}).empty());
  // 4 is out of range for the algorithm mode and 3 for the Moxy mode; both throw when the settings
  // are built.
  EXPECT_THROW(ops::make_device_settings({}, 4, {}), qfa::ValueError);
  EXPECT_THROW(ops::make_device_settings({}, {}, 3), qfa::ValueError);

  // A mode can be given by its name, its number or its UI text, with case and surrounding blanks
  // ignored.
  for (const char* text : {"FixedHigh", "3", " always HIGH activity "}) EXPECT_EQ(ops::algo_mode_from_text(text), 3);
  EXPECT_EQ(ops::moxy_mode_from_text("disabled"), 1);
  EXPECT_EQ(ops::moxy_mode_from_text("SkinTemp"), 2);
  EXPECT_TRUE(ops::standby_from_text("Allowed"));
  EXPECT_FALSE(ops::standby_from_text("disabled"));
  EXPECT_THROW(ops::algo_mode_from_text("4"), qfa::ValueError);
  EXPECT_THROW(ops::moxy_mode_from_text("core"), qfa::ValueError);
  EXPECT_THROW(ops::standby_from_text("yes"), qfa::ValueError);

  std::vector<int> ui_order;
  for (const auto& entry : ops::moxy_modes_ui_ordered()) ui_order.push_back(entry.value);
  // The UI list puts Moxy mode 2 before mode 1, so a list position is not the value.
  EXPECT_EQ(ui_order, (std::vector<int>{0, 2, 1}));
}

// ---------------------------------------------------------------- wearer

TEST_F(SettingsTest, InitialWearerValuesAreWrittenToBothResources) {
  auto& model = start(sim::FirmwareProfile::Current);
  // Old values are written first so the test can tell that they were overwritten.
  ASSERT_TRUE(model.handle(sim::Method::PUT, "/user/settings", {{"id", "old"}, {"age", 50}}).is_ok());
  ASSERT_TRUE(model.handle(sim::Method::PUT, "/cbta/settings", {{"pos", 0}}).is_ok());
  // The defaults blank the id and zero the numbers. pos alone goes to /cbta/settings, after the
  // wearer data.
  EXPECT_TRUE(run(ops::user_settings_sequence(ops::default_user_values())));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "User settings successfully updated."}));
  EXPECT_EQ(*recorder.seen,
            (std::vector<std::string>{
                "PUT /user/settings {\"id\": \"\", \"age\": 0, \"weight\": 0, \"height\": 0, \"sex\": 0}",
                "PUT /cbta/settings {\"pos\": 2}"}));
  EXPECT_EQ(get("/user/settings")["id"], "");
  EXPECT_EQ(get("/user/settings")["age"], 0);
  EXPECT_EQ(get("/cbta/settings")["pos"], 2);
}

TEST_F(SettingsTest, AFailingWriteEndsTheWearerSequence) {
  // The position's resource is missing: the wearer data stays written.
  auto& model = start(sim::FirmwareProfile::Current, {{"/cbta/settings", 404}});
  // Arguments follow the key order of the wearer data, so the fifth ends up as sex, which is
  // checked below.
  const auto values = ops::make_user_settings("P-9", 42, 80, 181, 1, 0);
  EXPECT_FALSE(run(ops::user_settings_sequence(values)));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Error: request error: PUT /cbta/settings -> 404 Not Found"}));
  EXPECT_EQ(model.handle(sim::Method::GET, "/user/settings").body["id"], "P-9");
  EXPECT_EQ(model.handle(sim::Method::GET, "/user/settings").body["sex"], 1);

  // The wearer data is refused: the position is not written.
  out.lines.clear();
  recorder.seen->clear();
  start(sim::FirmwareProfile::Current, {{"/user/settings", 400}});
  EXPECT_FALSE(run(ops::user_settings_sequence(values)));
  EXPECT_EQ(out.lines.back(), "Error: request error: PUT /user/settings -> 400 Bad Request");
  // Only the refused /user/settings request was recorded, so the sequence stopped before writing
  // the position.
  EXPECT_EQ(recorder.seen->size(), 1u);
}

TEST(UserSettingsValues, NumbersAreWholeDecimalsWithBlanksAndSign) {
  // Accepted: one optional sign, blanks around the digits, and the full long long range. Rejected,
  // as nullopt rather than an exception: a decimal point, inner blanks, two signs, hex, one past
  // the maximum, and empty or blank-only text.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases{
      {" 42 ", 42},
      {"0", 0},
      {"-3", -3},
      {"+7", 7},
      {"\t180\n", 180},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"4.2", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"4 2", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ops::parse_whole_number(text), expected) << "'" << text << "'";

  // The defaults show the field order, with pos set to 2.
  EXPECT_EQ(qfa::dump_json(ops::default_user_values()),
            "{\"id\": \"\", \"age\": 0, \"weight\": 0, \"height\": 0, \"sex\": 0, \"pos\": 2}");
  // Sex 2 and pos 3 are refused with ValueError when the values are built.
  EXPECT_THROW(ops::make_user_settings("", 0, 0, 0, 2, 0), qfa::ValueError);
  EXPECT_THROW(ops::make_user_settings("", 0, 0, 0, 0, 3), qfa::ValueError);
}

}  // namespace
