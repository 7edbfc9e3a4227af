// Device state changes and the DMS sync against simulated sensors (their own
// state machines decide which transitions they accept) and the mock device
// management server on loopback.
#include "device_gui/ops/set_status.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/ops/sync_dms.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sensor_link.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using Lines = velmora::test::PostedLines;

namespace {

using Spy = velmora::test::RequestSpy;

// Fixture for the status and DMS tests: it starts the mock servers and points the code under test
// at them through the environment. Each test then calls start() to get a registered simulated
// sensor, and run() or set() to drive a sequence over that sensor's link. Posted progress lines
// gather in out, and the two spies count requests to the sensor's clock and second-stage settings.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servers.start();
    // The DMS address and timeout reach the code under test only through these variables;
    // ScopedEnv lets TearDown put the earlier values back.
    env.set("VELMORA_DMS_API_URL", servers.dms_api_url());
    env.set("VELMORA_DMS_TIMEOUT_S", "5");
  }
  void TearDown() override {
    // The sensor link goes before the environment is restored, so nothing still running on the
    // link sees the restored settings.
    link.reset();
    env.restore();
  }

  // A sensor in `status`, registered with the DMS; "/time" and the DMS-fed
  // "/cbtap1/settings" are counted.
  sim::SensorModel& start(sim::DeviceStatus status, bool nist_offset = true,
                          sim::FirmwareProfile profile = sim::FirmwareProfile::Current,
                          SensorLink::Overrides overrides = {},
                          std::shared_ptr<const sim::Clock> clock = std::make_shared<sim::SystemClock>()) {
    // A fixed seed keeps the simulated sensor the same from run to run; firmware_version overrides
    // the profile's version only when a test has set it.
    sim::SensorConfig config;
    config.seed = 21;
    config.profile = profile;
    config.initial_status = status;
    config.firmware_version = firmware_version;
    overrides.emplace("/time", time_spy.handler());
    overrides.emplace("/cbtap1/settings", nist_spy.handler());
    // Assigning a new link drops the previous one, so a test that calls start() once per case gets
    // a fresh sensor each time.
    link = std::make_unique<SensorLink>(config, overrides, std::move(clock));
    *time_spy.model = link->model_ptr();
    *nist_spy.model = link->model_ptr();
    // The sensor is registered with the DMS under its own device id. The 'C' passed to make_config
    // is the permission that later tests read back from the sensor and from the sync line.
    sim::DmsDevice device;
    device.device_id = link->model().device_id();
    device.model = sim::SENSOR_MODEL;
    // With nist_offset false the DMS config holds no NIST offset, which is what leaves
    // "/cbtap1/settings" unwritten in the test below.
    device.config = sim::make_config(device.device_id, nist_offset, 'C');
    servers.put_device(device);
    return link->model();
  }

  // The third member of the reference is left default; name and address come from the live sensor
  // model.
  qfa::DeviceRef ref() { return {link->model().name(), link->model().address_text(), {}}; }

  // Runs the sequence the way the tab does; true when it ran to its end.
  bool run(const ops::DeviceSequence& sequence) {
    // The client is not opened here: run_utility_on_client gets a factory and opens the link
    // itself, as the tab does, and its result says whether the sequence reached its end.
    return ops::run_utility_on_client([this] { return link->open(); }, ref(), out.notify(), sequence);
  }
  bool set(ops::DeviceStatus target, ops::Ask ask = {}) {
    // The sequence carries the DMS token for its settings sync; an empty ask means no question
    // callback, which the data-erasing cases must supply.
    return run(ops::set_status_sequence(target, servers.token(), std::move(ask)));
  }
  // The first line every sequence posts once it starts connecting.
  std::string connecting() { return "Connecting to device '" + link->model().name() + "'"; }

  sim::MockServers servers;
  // Left empty, the sensor reports the version its firmware profile carries.
  std::optional<std::string> firmware_version;  // else the profile's
  velmora::test::ScopedEnv env;
  std::unique_ptr<SensorLink> link;
  Spy time_spy;
  Spy nist_spy;
  Lines out;
};

// READY to LOGGING is the full path: clock write, DMS settings sync (both stages, since the DMS
// holds a NIST offset), then the state write, each posting one line.
TEST_F(StateTest, LoggingStartsWithClockAndDmsSync) {
  auto& model = start(sim::DeviceStatus::READY);
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Synced device time.", "Synced DMS settings.",
                                                 "Device successfully set to 'LOGGING'"}));
  EXPECT_EQ(model.status(), sim::DeviceStatus::LOGGING);
  EXPECT_EQ(*time_spy.count, 1);
  // The device clock must sit within 5e6 µs (5 s) of the host time taken just before the run; the
  // sensor runs on SystemClock here, so the written time stays near wall time.
  const auto set_us =
      std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(model.device_time_us() - set_us), 0.0, 5e6);
  EXPECT_EQ(model.permission(), "C");
  EXPECT_EQ(*nist_spy.count, 1);
}

// Clearing the server's request log after start() means any DMS request seen afterwards came from
// this run; a sensor already logging gets neither clock nor DMS sync.
TEST_F(StateTest, LoggingAgainWritesOnlyTheState) {
  start(sim::DeviceStatus::LOGGING);
  servers.clear_requests();
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Device successfully set to 'LOGGING'"}));
  EXPECT_EQ(*time_spy.count, 0);
  EXPECT_TRUE(servers.requests().empty());
}

// Same four lines as with an offset: the missing second stage is skipped silently, and only the
// spy shows that "/cbtap1/settings" was never written.
TEST_F(StateTest, DmsWithoutNistOffsetLeavesTheSecondStageUnwrittenAndSaysNothing) {
  start(sim::DeviceStatus::READY, false);
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "Synced device time.", "Synced DMS settings.",
                                                 "Device successfully set to 'LOGGING'"}));
  EXPECT_EQ(*nist_spy.count, 0);
}

// With the DMS stopped, the sync failure becomes a "Continuing despite" line in third place and
// the state still changes; rfind(prefix, 0) == 0 checks only the line's start.
TEST_F(StateTest, DmsDownWhileLoggingStartsStillChangesTheState) {
  auto& model = start(sim::DeviceStatus::READY);
  servers.stop();
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[2].rfind("Continuing despite DMS sync error: HTTP GET ", 0), 0u) << out.lines[2];
  EXPECT_EQ(out.lines[3], "Device successfully set to 'LOGGING'");
  EXPECT_EQ(model.status(), sim::DeviceStatus::LOGGING);
}

// From DOWNLOAD_READY, SHIPPING goes through with no question, while READY and MEASURING ask
// first. value_or(true) answers yes to any question a case did not expect, so it cannot block, and
// the count check below catches it. The last case shows that DOWNLOADING also counts as holding
// data.
TEST_F(StateTest, DataReadyForDownloadIsErasedOnlyAfterAYes) {
  struct Case {
    ops::DeviceStatus target;
    std::optional<bool> answer;  // none: no question may come
    sim::DeviceStatus after;
    std::string last;
    sim::DeviceStatus from = sim::DeviceStatus::DOWNLOAD_READY;
  };
  const std::vector<Case> cases{
      {ops::DeviceStatus::SHIPPING, {}, sim::DeviceStatus::SHIPPING, "Device successfully set to 'SHIPPING'"},
      {ops::DeviceStatus::READY, false, sim::DeviceStatus::DOWNLOAD_READY, "Manually skipped."},
      {ops::DeviceStatus::MEASURING, true, sim::DeviceStatus::MEASURING, "Device successfully set to 'MEASURING'"},
      // a download cut short: the data is still on the sensor
      {ops::DeviceStatus::READY, false, sim::DeviceStatus::DOWNLOADING, "Manually skipped.",
       sim::DeviceStatus::DOWNLOADING},
  };
  for (const auto& c : cases) {
    // Names the target and starting state, so a failing case can be told apart from the others in
    // the loop.
    SCOPED_TRACE(ops::status_upper_name(c.target) + " from " + std::string(sim::status_name(c.from)));
    out.lines.clear();
    auto& model = start(c.from);
    std::vector<ops::Question> asked;
    set(c.target, [&](const ops::Question& q) {
      asked.push_back(q);
      return c.answer.value_or(true);
    });
    EXPECT_EQ(out.lines.back(), c.last);
    EXPECT_EQ(model.status(), c.after);
    // Exactly one question when the case expects one, none otherwise.
    ASSERT_EQ(asked.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      // The box names the sensor it is about; "Yes" erases its data.
      EXPECT_EQ(asked[0].title, "Warning - " + model.name() + " (" + model.address_text() + ")");
      // The warning is marked destructive and does not default to yes, so confirming takes a
      // deliberate choice.
      EXPECT_TRUE(asked[0].destructive);
      EXPECT_EQ(asked[0].text, "Device [" + model.address_text() +
                                   "] has data ready for download.\nChanging status will erase all data on device. "
                                   "Continue?");
      EXPECT_FALSE(asked[0].default_yes);
    }
  }
}

// Two sensor-side failures, a 400 on the state write and a 503 on "/version", both end in the
// generic not-allowed line, while a 404 on "/version" is shown as the request error itself.
TEST_F(StateTest, RefusedOrFailingStepsSayTheStateIsNotAllowed) {
  struct Case {
    std::string name;
    sim::DeviceStatus from;
    ops::DeviceStatus target;
    SensorLink::Overrides overrides;
    std::string last;
  };
  // Builds a route handler that answers every call with the given status code and no body.
  auto status = [](int code) { return qfa::Handler([code](qfa::RestCall&) { return qfa::RouteResult(code); }); };
  const std::vector<Case> cases{
      {"the sensor refuses (400)", sim::DeviceStatus::LOGGING, ops::DeviceStatus::READY, {},
       "Target device state not allowed or not supported."},
      {"server error on the version", sim::DeviceStatus::READY, ops::DeviceStatus::SHIPPING,
       {{"/version", status(503)}}, "Target device state not allowed or not supported."},
      {"a missing version is an error", sim::DeviceStatus::READY, ops::DeviceStatus::SHIPPING,
       {{"/version", status(404)}}, "Error: request error: GET /version -> 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.lines.clear();
    start(c.from, true, sim::FirmwareProfile::Current, c.overrides);
    EXPECT_FALSE(set(c.target));
    EXPECT_EQ(out.lines.back(), c.last);
  }
}

// From LOGGING no data is ready for download, so no ask is needed and the reset goes straight
// through.
TEST_F(StateTest, FactoryReset) {
  auto& model = start(sim::DeviceStatus::LOGGING);
  EXPECT_TRUE(set(ops::DeviceStatus::FACTORY_RESET));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'FACTORY_RESET'");
  EXPECT_EQ(model.status(), sim::DeviceStatus::FACTORY_RESET);
}

// A 400 on "/time" is reported with its request and status, but the DMS sync and the state write
// still follow.
TEST_F(StateTest, ARefusedClockWriteIsSaidAndLoggingStillStarts) {
  auto& model = start(sim::DeviceStatus::READY, true, sim::FirmwareProfile::Current,
                      {{"/time", [](qfa::RestCall&) { return qfa::RouteResult(400); }}});
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           connecting(), "Continuing despite time sync error: request error: PUT /time -> 400 Bad Request",
                           "Synced DMS settings.", "Device successfully set to 'LOGGING'"}));
  EXPECT_EQ(model.status(), sim::DeviceStatus::LOGGING);
}

TEST_F(StateTest, ALostLinkIsShownAsSuchNotAsARefusal) {
  // The link drops while the sensor handles a request: before the state
  // write (nothing changed) or on it (the sensor took the write, its answer
  // is lost, so the row may not say the state is unchanged).
  struct Case {
    std::string name;
    qfa::RequestMethod cut_on;
    sim::DeviceStatus after;
    std::string line;
  };
  const std::vector<Case> cases{
      {"reading the state", qfa::RequestMethod::GET, sim::DeviceStatus::READY,
       "Error: Link to the device lost, its state was not changed: request error: GET /info/settings -> "},
      {"writing the state", qfa::RequestMethod::PUT, sim::DeviceStatus::SHIPPING,
       "Error: Link to the device lost, its state may have changed: request error: PUT /info/settings -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.lines.clear();
    // The handler keeps its own copy of the method, so it does not depend on the loop's case
    // object.
    const auto method = c.cut_on;
    auto& model = start(sim::DeviceStatus::READY, true, sim::FirmwareProfile::Current,
                        {{"/info/settings", [this, method](qfa::RestCall& call) {
                            // The sensor model handles the call before the cut, so a cut PUT has
                            // already changed the state even though its answer never arrives.
                            auto answer = SensorLink::pass_on(link->model(), call);
                            if (call.method() == method) link->cut();
                            return answer;
                          }}});
    EXPECT_FALSE(set(ops::DeviceStatus::SHIPPING));
    EXPECT_EQ(out.lines.back().rfind(c.line, 0), 0u) << out.lines.back();
    // A lost link must never be reported with the refusal text, whichever request it dropped on.
    EXPECT_FALSE(out.has(std::string(ops::STATE_NOT_ALLOWED_TEXT)));
    EXPECT_EQ(model.status(), c.after);
  }
}

// The DMS algorithm values land under the sensor's own names: S0 and S1 as they are, T0offset and
// T1offset as T0off and T1off, and T_NIST_offset as Tni_off in the second stage. The state stays
// READY.
TEST_F(StateTest, SyncFromDmsCopiesTheValuesTheServerHolds) {
  auto& model = start(sim::DeviceStatus::READY);
  EXPECT_TRUE(run(ops::sync_dms_sequence(servers.token())));
  EXPECT_EQ(out.lines.back(), "Device settings updated. Permission: C");
  const auto algorithm = servers.device(model.device_id())->config["algorithm"];
  const auto cbta = model.handle(sim::Method::GET, "/cbta/settings").body;
  EXPECT_EQ(cbta["S0"], algorithm["S0"]);
  EXPECT_EQ(cbta["S1"], algorithm["S1"]);
  EXPECT_EQ(cbta["T0off"], algorithm["T0offset"]);
  EXPECT_EQ(cbta["T1off"], algorithm["T1offset"]);
  EXPECT_EQ(model.handle(sim::Method::GET, "/cbtap1/settings").body["Tni_off"], algorithm["T_NIST_offset"]);
  EXPECT_EQ(model.status(), sim::DeviceStatus::READY);
}

// A logging sensor refuses the sync before any settings change, so its "/cbta/settings" body stays
// byte-for-byte the same.
TEST_F(StateTest, SyncFromDmsRefusesLoggedDataAndReportsServerErrors) {
  auto& logging = start(sim::DeviceStatus::LOGGING);
  const auto before = logging.handle(sim::Method::GET, "/cbta/settings").body;
  EXPECT_FALSE(run(ops::sync_dms_sequence(servers.token())));
  EXPECT_EQ(out.lines.back(), "Error: Cannot sync while device contains logging data.");
  EXPECT_EQ(logging.handle(sim::Method::GET, "/cbta/settings").body, before);

  out.lines.clear();
  auto& unknown = start(sim::DeviceStatus::READY);
  servers.remove_device(unknown.device_id());
  EXPECT_FALSE(run(ops::sync_dms_sequence(servers.token())));
  // A sensor the DMS no longer knows makes its device lookup fail with 404; the expected URL is
  // the API base directly followed by "device/find".
  EXPECT_EQ(out.lines.back(), "Error: 404 Client Error: Not Found for url: " + servers.dms_api_url() + "device/find");
}

// Firmware below 0.4.0: the host stops the storage when the data becomes
// ready for download, and erases it and starts recording when logging
// starts. The sensor's clock stands still except that every read of the
// storage root moves it on by a second, so an erase (2 s on the sensor)
// ends after a few polls.
class LegacyStorageTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // A 0.01 s poll interval keeps the erase wait short; the simulated time it waits on comes from
    // the reads of the storage root.
    env.set(std::string(ops::LEGACY_ERASE_POLL_SETTING), "0.01");
  }
  // A legacy sensor; `refuse`, when given, may answer a request of the
  // storage root with an error status in place of the sensor.
  sim::SensorModel& start_legacy(sim::DeviceStatus status, std::function<std::optional<int>()> refuse = {}) {
    // The fixture keeps the newest clock, so tests can move time on for the sensor that was
    // started last.
    auto clock = std::make_shared<sim::ManualClock>();
    this->clock = clock;
    SensorLink::Overrides overrides;
    // Every request to the storage root is counted. A refused one is answered before the sensor
    // sees it and does not move the clock; only a passed-on GET moves it by one second.
    overrides.emplace("/mem", [this, clock, refuse](qfa::RestCall& call) {
      ++root_calls;
      if (refuse) {
        if (const auto code = refuse()) return qfa::RouteResult(*code);
      }
      if (call.method() == qfa::RequestMethod::GET) clock->advance(std::chrono::seconds(1));
      return SensorLink::pass_on(link->model(), call);
    });
    auto& model = start(status, true, sim::FirmwareProfile::Legacy, overrides, clock);
    clock->advance(std::chrono::seconds(5));  // past the storage's start-up
    return model;
  }
  // Storage is read inside with_storage, and the value is copied out of the callback before it
  // returns.
  std::string storage_state(sim::SensorModel& model) {
    std::string state;
    model.with_storage([&](sim::SignalStorageModel& storage) { state = storage.state(); });
    return state;
  }
  int buckets(sim::SensorModel& model) {
    int used = 0;
    model.with_storage([&](sim::SignalStorageModel& storage) { used = storage.bucket_usage(); });
    return used;
  }

  // Several runs on one sensor go over the link's own client (a link's
  // transmission starts once).
  bool change(ops::DeviceStatus target, const ops::Ask& ask = {}) {
    // Errors are turned into a "failed: " line and a false result, so a case loop keeps going and
    // the line can be checked.
    try {
      ops::set_status(link->client(), ref(), target, servers.token(), ask, out.notify());
      return true;
    } catch (const std::exception& e) {
      out.lines.push_back(std::string("failed: ") + e.what());
      return false;
    }
  }

  std::shared_ptr<sim::ManualClock> clock;
  // Atomic because the handler that bumps it runs inside the link's request handling, while the
  // test reads and resets it directly.
  std::atomic<int> root_calls{0};
};

// One sensor goes through a whole cycle: logging starts an erased storage recording,
// download-ready stops it (two more minutes add no buckets), and logging again after a yes erases
// it back to zero buckets and records again.
TEST_F(LegacyStorageTest, HostErasesAndStartsTheStorageForLoggingAndStopsItForDownload) {
  auto& model = start_legacy(sim::DeviceStatus::READY);
  ASSERT_EQ(storage_state(model), "ready");
  EXPECT_TRUE(change(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'LOGGING'");
  EXPECT_EQ(storage_state(model), "recording");

  clock->advance(std::chrono::minutes(2));
  ASSERT_GT(buckets(model), 0);

  out.lines.clear();
  EXPECT_TRUE(change(ops::DeviceStatus::DOWNLOAD_READY));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'DOWNLOAD_READY'");
  EXPECT_EQ(model.status(), sim::DeviceStatus::DOWNLOAD_READY);
  EXPECT_NE(storage_state(model), "recording");
  const int recorded = buckets(model);
  clock->advance(std::chrono::minutes(2));
  EXPECT_EQ(buckets(model), recorded) << "the data stays, and nothing more is recorded";

  out.lines.clear();
  EXPECT_TRUE(change(ops::DeviceStatus::LOGGING, [](const ops::Question&) { return true; }));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'LOGGING'");
  EXPECT_EQ(buckets(model), 0) << "logging starts on an erased storage";
  EXPECT_EQ(storage_state(model), "recording");
}

TEST_F(LegacyStorageTest, EraseIsTriedAgainAfterARequestErrorButNotForever) {
  // Two failures, then the sensor answers: the erase goes through.
  std::atomic<int> failures{2};
  auto& model = start_legacy(sim::DeviceStatus::READY, [&]() -> std::optional<int> {
    if (failures > 0) {
      --failures;
      return 503;
    }
    return std::nullopt;
  });
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'LOGGING'");
  EXPECT_EQ(storage_state(model), "recording");

  // A storage that never answers: the device ends after the bounded number
  // of attempts, with the refusal line the failure's kind calls for.
  out.lines.clear();
  // Reset before the second sensor, so the count covers only the run that is bound to fail.
  root_calls = 0;
  start_legacy(sim::DeviceStatus::READY, [] { return std::optional<int>(503); });
  EXPECT_FALSE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines.back(), "Target device state not allowed or not supported.");
  // Each root request of the never-answering storage is one attempt, so the count equals the
  // attempt limit exactly.
  EXPECT_EQ(root_calls, ops::LEGACY_ERASE_ATTEMPTS);
}

TEST_F(LegacyStorageTest, LoggingErasesOnlyAStorageWithoutLoggedData) {
  // A legacy sensor holding a recording: already logging, or with its data
  // ready for download. Logging again keeps a running recording untouched;
  // data not yet downloaded is erased only after a yes.
  struct Case {
    std::string name;
    bool download_ready;
    std::optional<bool> answer;  // none: no question may come
    sim::DeviceStatus after;
    bool erased;
    std::string last;
  };
  // Already logging: nothing is erased and no question comes. Download ready: "no" keeps the data
  // and the state, while "yes" erases it and starts logging.
  const std::vector<Case> cases{
      {"already logging", false, {}, sim::DeviceStatus::LOGGING, false, "Device successfully set to 'LOGGING'"},
      {"download ready, no", true, false, sim::DeviceStatus::DOWNLOAD_READY, false, "Manually skipped."},
      {"download ready, yes", true, true, sim::DeviceStatus::LOGGING, true, "Device successfully set to 'LOGGING'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& model = start_legacy(sim::DeviceStatus::READY);
    ASSERT_TRUE(change(ops::DeviceStatus::LOGGING));
    clock->advance(std::chrono::minutes(2));
    if (c.download_ready) {
      ASSERT_TRUE(change(ops::DeviceStatus::DOWNLOAD_READY));
    }
    const int recorded = buckets(model);
    ASSERT_GT(recorded, 0);
    // The spy counts across the setup calls above, so only the difference from this baseline
    // belongs to the run under test.
    const int clock_writes = *time_spy.count;
    out.lines.clear();
    std::vector<ops::Question> asked;
    change(ops::DeviceStatus::LOGGING, [&](const ops::Question& q) {
      asked.push_back(q);
      return c.answer.value_or(true);
    });
    EXPECT_EQ(out.lines.back(), c.last);
    EXPECT_EQ(model.status(), c.after);
    if (c.erased) {
      EXPECT_EQ(buckets(model), 0);
    } else {
      // A recording left running may have grown since it was counted, so the check is at least,
      // not equal.
      EXPECT_GE(buckets(model), recorded);
    }
    ASSERT_EQ(asked.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_EQ(asked[0].text, ops::download_ready_question(ref()).text);
    }
    // Only a storage that starts afresh gets the clock and the DMS settings.
    EXPECT_EQ(*time_spy.count - clock_writes, c.erased ? 1 : 0);
    EXPECT_EQ(storage_state(model) == "recording", c.after == sim::DeviceStatus::LOGGING);
  }
}

TEST_F(LegacyStorageTest, TheVersionsLeadingNumbersDecideAndNoneFailsBeforeAnyWrite) {
  // A pre-release of legacy firmware is legacy: the host must start its
  // storage or the sensor says "logging" and records nothing.
  firmware_version = "0.3.12-rc1";
  // "0.3.12-rc1" counts as legacy by its leading 0.3, so the host starts the storage itself and
  // the sensor really records.
  auto& model = start_legacy(sim::DeviceStatus::READY);
  EXPECT_TRUE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines.back(), "Device successfully set to 'LOGGING'");
  EXPECT_EQ(storage_state(model), "recording");

  // A version without any number cannot tell; the sensor is left alone.
  out.lines.clear();
  firmware_version = "dev-build";
  auto& unknown = start_legacy(sim::DeviceStatus::READY);
  // Baseline for the clock spy: a version that cannot be classified must stop the run before the
  // clock write as well as before the state write.
  const int clock_writes = *time_spy.count;
  EXPECT_FALSE(set(ops::DeviceStatus::LOGGING));
  EXPECT_EQ(out.lines.back(),
            "Error: Cannot tell the firmware generation from its version 'dev-build'; the state was not changed.");
  EXPECT_EQ(unknown.status(), sim::DeviceStatus::READY);
  EXPECT_EQ(*time_spy.count, clock_writes);
  EXPECT_NE(storage_state(unknown), "recording");
}

// The list texts come in a fixed order. The lookup ignores case and surrounding spaces and treats
// a hyphen like a space, so "download-ready" and " Factory Reset " both match; an unknown text
// gives nullopt.
TEST(StatusLookup, ListTextsAndTheirStates) {
  std::vector<std::string> texts;
  for (const auto& entry : ops::status_lookup()) texts.emplace_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Logging", "Download ready", "Measuring", "Shipping", "Ready",
                                             "Factory reset"}));
  EXPECT_EQ(ops::status_from_list_text("download-ready"), ops::DeviceStatus::DOWNLOAD_READY);
  EXPECT_EQ(ops::status_from_list_text(" Factory Reset "), ops::DeviceStatus::FACTORY_RESET);
  EXPECT_EQ(ops::status_from_list_text("LOGGING"), ops::DeviceStatus::LOGGING);
  EXPECT_EQ(ops::status_from_list_text("standby"), std::nullopt);
  EXPECT_EQ(ops::status_upper_name(ops::DeviceStatus::DOWNLOAD_READY), "DOWNLOAD_READY");
}

TEST(StatusLookup, LegacyFirmwareIsBelowZeroFourZero) {
  // The leading numbers decide; a text without any cannot tell.
  const std::vector<std::pair<std::string, std::optional<bool>>> rows{
      {"0.3.9", true},       {"0.3.12", true},     {"0.1", true},         {"0.3.12-rc1", true},
      {"0.3.12.1", true},    {"0.3-beta.7", true}, {"0.4.0", false},      {"0.10.0", false},
      {"1.4.2", false},      {"0.4.0-rc1", false}, {"0.4.x", false},      {"4", false},
      {"", std::nullopt},    {"v0.3.9", std::nullopt}, {"dev-build", std::nullopt}, {".3.9", std::nullopt},
  };
  for (const auto& [version, legacy] : rows) EXPECT_EQ(ops::is_legacy_firmware(version), legacy) << version;
}

}  // namespace
