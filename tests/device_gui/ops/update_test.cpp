// The per-sensor firmware update against simulated sensors on a framed
// in-memory link and the mock device management server: the refusals, the
// battery and channel questions, the target sent to the server, the lines a
// row gets and a whole update.
#include "device_gui/ops/update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using Lines = velmora::test::PostedLines;

namespace {

using Spy = velmora::test::RequestSpy;

// Each test gets its own mock servers, and `start()` may be called several times in one test, each
// time replacing the simulated sensor. The two spies, `out`, `asked` and `cancel` stay for the
// whole test, so loops reset them by hand. `run()` then drives one update of the current sensor.
class UpdateTest : public ::testing::Test {
 protected:
  // The settings point the update at the mock server's token and API root. They map channel ids 1,
  // 2 and 3 to their names, so a sensor on any other id, such as 9, has no name here.
  void SetUp() override {
    sim::MockServersOptions options;
    options.image_payload_size = 1500;
    servers = std::make_unique<sim::MockServers>(options);
    servers->start();
    settings.token = servers->token();
    settings.channels = {{1, "nimba"}, {2, "solvane"}, {3, "research"}};
    settings.dms.api_root = servers->dms_api_url();
    // With the sensor's simulated erase set to 100 ms, a 0.02 s poll interval keeps the wait for
    // the erase short.
    settings.upload.erase_poll_interval_s = 0.02;
  }

  // Builds a fresh sensor link with the given status, version, profile and channel. It pins the
  // battery at 4.0 V, so no battery question comes unless a test fixes the `/battery` reply. It
  // registers the device with the DMS under its current version and clears the request log, so
  // `update_request_body()` sees only requests from the next run.
  sim::SensorModel& start(sim::DeviceStatus status = sim::DeviceStatus::READY, std::string version = "0.4.2",
                          sim::FirmwareProfile profile = sim::FirmwareProfile::Current, int channel = 1) {
    sim::SensorConfig config;
    config.seed = 31;
    config.profile = profile;
    config.initial_status = status;
    config.firmware_version = std::move(version);
    config.firmware_channel = channel;
    config.fw_erase_duration_us = 100'000;
    // Routes `/battery` and `/fw` through the spies. The tests read their `count` and set their
    // `fixed` reply; the two lines after this one point each spy at the new model.
    link = std::make_unique<SensorLink>(config, SensorLink::Overrides{{"/battery", battery.handler()},
                                                                      {"/fw", fw.handler()}});
    *battery.model = link->model_ptr();
    *fw.model = link->model_ptr();
    link->model().set_battery_override(4.0);
    sim::DmsDevice device;
    device.device_id = link->model().device_id();
    device.firmware_version = link->model().firmware_version();
    servers->put_device(device);
    servers->clear_requests();
    return link->model();
  }

  qfa::DeviceRef ref() { return {link->model().name(), link->model().address_text(), {}}; }
  // Each call passes an opener that opens a new connection on the current link. Progress goes to
  // `out`, and the shared `cancel` flag is read by the update.
  ops::UpdateOutcome run(const ops::UpdateTarget& target, ops::Ask ask = {}) {
    return ops::run_update_on_client([this] { return link->open(); }, ref(), out.notify(), cancel, std::move(ask),
                                     target, settings);
  }
  // Answers every question with `answer` and keeps them.
  ops::Ask answer(bool yes) {
    return [this, yes](const ops::Question& q) {
      asked.push_back(q);
      return yes;
    };
  }
  std::string connecting() { return "Connecting to device '" + link->model().name() + "'"; }
  // Parses the first request sent to the update endpoint. If there was none it returns a null
  // Json, so the field comparisons in the tests then fail instead of crashing.
  qfa::Json update_request_body() {
    for (const auto& r : servers->requests())
      if (r.path == "/api/v1/firmware-update/request") return qfa::Json::parse(r.body);
    return nullptr;
  }

  std::unique_ptr<sim::MockServers> servers;
  ops::UpdateSettings settings;
  std::unique_ptr<SensorLink> link;
  Spy battery;
  Spy fw;
  Lines out;
  ops::CancelFlag cancel{false};
  std::vector<ops::Question> asked;
};

// The default target (no channel, no version) with "No" to the channel question keeps the sensor
// on nimba. The sensor moves from 0.4.2 to 0.4.3.
TEST_F(UpdateTest, AWholeUpdateFlashesTheNewestFirmwareOfTheSensorsChannel) {
  auto& model = start();
  std::vector<double> fractions;
  const auto notify = out.notify();
  ASSERT_EQ(ops::UpdateOutcome::UPDATED, ops::run_update_on_client([this] { return link->open(); }, ref(),
                                        [&](qfa::ProgressUpdate u) {
                                          // Only the numeric progress values are collected. Every
                                          // update is still forwarded to `out`, so the text lines
                                          // are recorded as in the other tests.
                                          if (const auto* f = std::get_if<double>(&u)) fractions.push_back(*f);
                                          notify(std::move(u));
                                        },
                                        cancel, answer(false), ops::UpdateTarget{}, settings));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Current firmware version: 0.4.2",
                                                 "Checking for firmware upgrade", "Uploading new firmware",
                                                 "Firmware uploaded"}));
  EXPECT_EQ(model.firmware_version(), "0.4.3");
  // Only the channel question was asked (the battery is full); the erase report (-1) is not a fraction.
  ASSERT_EQ(asked.size(), 1u);
  for (double f : fractions) EXPECT_GE(f, 0.0);
  const auto body = update_request_body();
  // With no version typed, no version is sent and drafts are not allowed.
  EXPECT_EQ(body["target_channel_tid"], "nimba");
  EXPECT_EQ(body["allow_draft_firmware"], false);
  EXPECT_FALSE(body.contains("target_firmware_version"));
}

// A LOGGING sensor is refused right after connecting. The zero spy counts show that neither
// `/battery` nor `/fw` was read, and no question was put.
TEST_F(UpdateTest, ASensorWithRecordedDataIsRefusedBeforeBatteryOrFirmwareRequests) {
  start(sim::DeviceStatus::LOGGING);
  EXPECT_EQ(run(ops::UpdateTarget{}, answer(true)), ops::UpdateOutcome::REFUSED);
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Device is currently logging or contains saved data."}));
  EXPECT_EQ(*battery.count, 0);
  EXPECT_EQ(*fw.count, 0);
  EXPECT_TRUE(asked.empty());
}

TEST_F(UpdateTest, ALowBatteryAsksFirstAndAnyAnswerButYesStops) {
  struct Case {
    qfa::Json battery;
    bool yes;
    std::string question;  // empty: none may come
    std::string after_connect;
  };
  // Battery replies give `v` in millivolts and `p` in percent, and the limit is 30 %. At 25 %,
  // "No" stops with the needs-30% line, while "Yes" logs the skip and goes on. When `p` is 0 or
  // absent the voltage decides: 3800 mV passes with no question (the firmware version line
  // follows), and 3600 mV reads as 9 % and asks.
  const std::vector<Case> cases{
      {{{"v", 3690}, {"p", 25}}, false, "Current battery level is at 25%.", "Device needs at least 30% battery for firmware upgrade."},
      {{{"v", 3690}, {"p", 25}}, true, "Current battery level is at 25%.", "Battery level check manually skipped."},
      // No charge figure: the voltage decides (3.8 V is about 45 %).
      {{{"v", 3800}, {"p", 0}}, false, "", "Current firmware version: 0.4.2"},
      {{{"v", 3800}}, false, "", "Current firmware version: 0.4.2"},
      {{{"v", 3600}}, false, "Current battery level is at 9%.", "Device needs at least 30% battery for firmware upgrade."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.battery.dump());
    out.lines.clear();
    asked.clear();
    start();
    *fw.count = 0;
    *battery.fixed = c.battery;
    // A typed channel: no channel question in the way.
    run(ops::UpdateTarget::from_entries("nimba", "latest"), answer(c.yes));
    // `lines[0]` is always the connecting line, so `lines[1]` is the first thing the battery check
    // decides.
    ASSERT_GE(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[1], c.after_connect);
    if (c.question.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].title, "Warning - " + link->model().name() + " (" + link->model().address_text() + ")");
      EXPECT_EQ(asked[0].text,
                c.question + "\nWe recommend at least 30% before upgrading.\nReally continue?");
      EXPECT_FALSE(asked[0].default_yes);
    }
    // After a declined battery question only two lines exist and `/fw` was never read.
    if (!c.yes && !c.question.empty()) {
      EXPECT_EQ(out.lines.size(), 2u);
      EXPECT_EQ(*fw.count, 0);
    }
    *battery.fixed = std::nullopt;
  }
}

TEST_F(UpdateTest, TheChannelQuestionComesOnlyForTheCurrentNimbaChannel) {
  struct Case {
    std::string entry;
    int sensor_channel;
    bool yes;
    bool asked;
    std::string sent_channel;
  };
  // The question comes only when the channel resolves from "current" or an empty entry to nimba.
  // "Yes" then sends solvane and "No" keeps nimba. A typed "nimba" is not asked, and a sensor on
  // channel 3 with "current" goes to research without a question.
  const std::vector<Case> cases{
      {"current", 1, true, true, "solvane"},
      {"current", 1, false, true, "nimba"},
      {"", 1, true, true, "solvane"},
      {"nimba", 1, true, false, "nimba"},
      {"current", 3, true, false, "research"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + std::to_string(c.sensor_channel));
    out.lines.clear();
    asked.clear();
    start(sim::DeviceStatus::READY, "0.4.2", sim::FirmwareProfile::Current, c.sensor_channel);
    run(ops::UpdateTarget::from_entries(c.entry, "latest"), answer(c.yes));
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked[0].text, ops::channel_question(ref()).text);
      EXPECT_EQ(asked[0].title, "Warning - " + link->model().name() + " (" + link->model().address_text() + ")");
      // These 43 characters are exactly "You are on the channel 'nimba' which is not". The check
      // after it covers the rest of the text from " channel." onward.
      EXPECT_EQ(asked[0].text.substr(0, 43), "You are on the channel 'nimba' which is not");
      EXPECT_NE(asked[0].text.find(" channel.\n\nDo you want to switch the device to the 'solvane' channel now?\n"
                                   "Selecting 'No' will leave the device on 'nimba' channel."),
                std::string::npos);
    }
    EXPECT_EQ(update_request_body()["target_channel_tid"], c.sent_channel);
  }
}

// `from_entries` trims the version and treats "latest", even padded, as no version. The channel
// entry is kept untrimmed. A typed solvane channel with version 0.6.0 sends that version with
// drafts allowed and flashes it. Because the channel is typed, no question is asked.
TEST_F(UpdateTest, AChosenVersionIsSentWithDraftPermissionAndBlankLatestCountsAsNone) {
  EXPECT_EQ(ops::UpdateTarget::from_entries("current", " latest ").version, "");
  EXPECT_EQ(ops::UpdateTarget::from_entries("current", "  0.6.0 ").version, "0.6.0");
  EXPECT_EQ(ops::UpdateTarget::from_entries(" solvane ", "latest").channel, " solvane ");

  auto& model = start();
  ASSERT_EQ(run(ops::UpdateTarget::from_entries("solvane", " 0.6.0"), answer(false)), ops::UpdateOutcome::UPDATED);
  const auto body = update_request_body();
  EXPECT_EQ(body["target_firmware_version"], "0.6.0");
  EXPECT_EQ(body["allow_draft_firmware"], true);
  EXPECT_EQ(out.line("Upgrading to"), "Upgrading to solvane 0.6.0");
  EXPECT_EQ(model.firmware_version(), "0.6.0");
}

// Runs five scenarios in turn, each on a fresh sensor from `start()` with `out` cleared first.
TEST_F(UpdateTest, RefusalsAndFailuresEndInTheRow) {
  // No bootloader.
  start(sim::DeviceStatus::READY, "0.4.2", sim::FirmwareProfile::NoBootloader);
  // A sensor without a bootloader fails before the update makes any server request.
  EXPECT_EQ(ops::UpdateOutcome::FAILED, run(ops::UpdateTarget{}, answer(false)));
  EXPECT_EQ(out.lines.back(), "Error: Debug device - please update manually.");
  EXPECT_TRUE(servers->requests().empty());

  // Up to date.
  out.lines.clear();
  // A sensor already on 0.4.3, the newest build on nimba, is reported up to date.
  start(sim::DeviceStatus::READY, "0.4.3");
  EXPECT_EQ(run(ops::UpdateTarget{}, answer(false)), ops::UpdateOutcome::UP_TO_DATE);
  EXPECT_EQ(out.lines.back(), "Firmware is up to date (0.4.3)");

  // A channel id the server's list does not have.
  out.lines.clear();
  start(sim::DeviceStatus::READY, "0.4.2", sim::FirmwareProfile::Current, 9);
  EXPECT_EQ(ops::UpdateOutcome::FAILED, run(ops::UpdateTarget{}, answer(false)));
  EXPECT_EQ(out.lines.back(), "Error: Could not lookup current FW channel");

  // The platform underneath fails (a question that cannot be shown).
  out.lines.clear();
  start();
  // The default target puts the channel question, so this throwing `Ask` is reached. Its error
  // becomes the generic restart message.
  EXPECT_EQ(ops::UpdateOutcome::FAILED, run(ops::UpdateTarget{}, [](const ops::Question&) -> bool {
    throw qfa::RuntimeError("No answer from the GUI thread");
  }));
  EXPECT_EQ(out.lines.back(), "Error: please restart tool and retry");

  // The server refuses.
  out.lines.clear();
  start();
  sim::DmsFaults faults;
  // Injects a 503 on the update-request endpoint. The typed channel avoids the question, and the
  // sensor keeps 0.4.2.
  faults.errors[sim::Endpoint::UPDATE_REQUEST] = {503, 1};
  servers->set_faults(faults);
  EXPECT_EQ(ops::UpdateOutcome::FAILED, run(ops::UpdateTarget::from_entries("nimba", "latest"), answer(false)));
  // `rfind(..., 0) == 0` is a prefix test, since the URL tail depends on the server's port.
  EXPECT_EQ(out.lines.back().rfind("Error: 503 Server Error: Service Unavailable for url: ", 0), 0u) << out.lines.back();
  EXPECT_EQ(link->model().firmware_version(), "0.4.2");
}

// With the flag set before the run starts, the result is NOT_STARTED and not even the connecting
// line is posted.
TEST_F(UpdateTest, ACancelledRunLeavesSensorsThatHaveNotStarted) {
  start();
  cancel = true;
  EXPECT_EQ(run(ops::UpdateTarget{}, answer(true)), ops::UpdateOutcome::NOT_STARTED);
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace

namespace {

// Firmware generations send the bootloader flag as true/false or as 1/0:
// both read alike.
TEST_F(UpdateTest, TheBootloaderFlagReadsAlikeAsABooleanOrANumber) {
  // The `info` field of a real `/fw` reply is replaced and the result is fixed on the spy. Both 1
  // and true mean a bootloader, so a 0.4.3 sensor is up to date, while 0 fails as a debug device.
  for (const auto& [info, outcome] : std::vector<std::pair<qfa::Json, ops::UpdateOutcome>>{
           {1, ops::UpdateOutcome::UP_TO_DATE},
           {true, ops::UpdateOutcome::UP_TO_DATE},
           {0, ops::UpdateOutcome::FAILED},
       }) {
    SCOPED_TRACE(info.dump());
    out.lines.clear();
    auto& model = start(sim::DeviceStatus::READY, "0.4.3");
    auto body = model.handle(sim::Method::GET, "/fw").body;
    body["info"] = info;
    *fw.fixed = body;
    EXPECT_EQ(run(ops::UpdateTarget{}, answer(false)), outcome);
    if (outcome == ops::UpdateOutcome::FAILED) {
      EXPECT_EQ(out.lines.back(), "Error: Debug device - please update manually.");
    }
  }
}

}  // namespace
