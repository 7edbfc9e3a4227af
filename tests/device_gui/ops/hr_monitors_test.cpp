// Heart-rate monitors: the id conversions and the pairing input grammar as
// tables, then discovery and pairing against simulated sensors of the three
// firmware generations (ANT and BLE, ANT only with and without the clear
// command, none) over the program's own framed REST stack. A recorder in
// front of the pairing resources notes every command as the sensor got it.
#include "device_gui/ops/hr_monitors.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_gui/ops/device_info.hpp"
#include "device_gui/ops/hr_pairing.hpp"
#include "device_gui/ops/hr_scanning.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"
#include "tests/support/sensor_link.hpp"
#include "tests/support/scoped_env.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;
using velmora::test::SensorLink;
using Lines = velmora::test::PostedLines;

namespace {

// The table shows the encoding: the low 16 bits of the id become dev_number as a signed 16-bit
// value, and the bits above them fill tx_type's high nibble, with 1 in the low nibble. For
// example, 70000 is 0x11170: 0x1170 gives 4464, and the high part 1 gives 0x11, which is 17. For
// 1048575 (0xFFFFF), 0xFFFF gives -1 and 0xF gives 0xF1, which is 241.
TEST(HrIds, AntIdsEncodeToTheSensorsSignedFormAndBack) {
  struct Case {
    long long id;
    int dev_number;
    int tx_type;
  };
  const std::vector<Case> cases{
      {123, 123, 1}, {70000, 4464, 17}, {40000, -25536, 1}, {32767, 32767, 1}, {32768, -32768, 1},
      {1048575, -1, 241},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto encoded = ops::encode_ant_id(c.id);
    EXPECT_EQ(encoded.dev_number, c.dev_number);
    EXPECT_EQ(encoded.tx_type, c.tx_type);
    EXPECT_EQ(ops::decode_ant_id(encoded.dev_number, encoded.tx_type), c.id);
  }
  // The BLE form drops the colons and keeps each letter's case.
  EXPECT_EQ(ops::ble_address_for_device("12:34:56:78:ab:CD"), "12345678abCD");
}

// Entries are separated by commas, and blank entries are skipped. A plain number is an ANT id; the
// table accepts 1 through 1048576 and an optional '+'. A colon-separated address of six hex pairs
// is a BLE monitor, optionally followed by a name in parentheses; inner parentheses are kept, and
// "()" gives an empty name.
TEST(HrIds, PairingInputGrammar) {
  using Ble = ops::BleMonitor;
  struct Case {
    std::string text;
    ops::PairingInput expected;
  };
  const std::vector<Case> valid{
      {"123, 12:34:56:78:AB:CD(Chest strap)", {{123}, {Ble{"12:34:56:78:AB:CD", "Chest strap"}}}},
      {"1048576", {{1048576}, {}}},
      {"1", {{1}, {}}},
      {"+5", {{5}, {}}},
      {"", {}},
      {"  ,  , ", {}},
      {"aa:bb:cc:dd:ee:ff, 7 ,8", {{7, 8}, {Ble{"aa:bb:cc:dd:ee:ff", ""}}}},
      {"AA:BB:CC:DD:EE:FF(a (b))", {{}, {Ble{"AA:BB:CC:DD:EE:FF", "a (b)"}}}},
      {"AA:BB:CC:DD:EE:FF()", {{}, {Ble{"AA:BB:CC:DD:EE:FF", ""}}}},
  };
  for (const auto& c : valid) EXPECT_EQ(ops::parse_pairing_input(c.text), c.expected) << "'" << c.text << "'";

  // Each of these must raise ValueError: zero, out-of-range or negative numbers, short or
  // dash-separated addresses, an unclosed name, trailing text, non-hex digits, words and decimals.
  for (const char* text : {"0", "1048577", "-5", "99999999999999999999", "12:34:56:78:AB", "12-34-56-78-AB-CD",
                           "12:34:56:78:AB:CD(open", "12:34:56:78:AB:CDX", "12:34:56:78:AB:GG", "123, abc", "1.5"}) {
    EXPECT_THROW(ops::parse_pairing_input(text), qfa::ValueError) << "'" << text << "'";
  }

  // In JSON, ant is a list of numbers and each ble entry is an [address, name] pair. Reading it
  // back gives the same input, and a non-number ANT entry is refused.
  const auto input = ops::parse_pairing_input("70000, 12:34:56:78:AB:CD(HRM)");
  EXPECT_EQ(qfa::dump_json(ops::pairing_input_json(input)), "{\"ant\": [70000], \"ble\": [[\"12:34:56:78:AB:CD\", \"HRM\"]]}");
  EXPECT_EQ(ops::pairing_input_from_json(ops::pairing_input_json(input)), input);
  EXPECT_THROW(ops::pairing_input_from_json(qfa::Json{{"ant", {"x"}}, {"ble", qfa::Json::array()}}), qfa::ValueError);
}

// Notes "POST /hr/pair {...}" for every request that reaches a recorded
// resource and lets the sensor answer.
struct Recorder {
  // Both members are shared pointers, so every handler copy and the test see the same list and the
  // same model.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  // Holds null until start() fills it in, because the handlers are built before the link and its
  // model exist. A request that arrives before then would dereference null.
  std::shared_ptr<sim::SensorModel*> model = std::make_shared<sim::SensorModel*>(nullptr);
  qfa::Handler handler() {
    return [seen = seen, model = model](qfa::RestCall& call) {
      // Only POSTs are recorded; GETs, such as reading the pairing list, pass through unrecorded.
      if (call.method() == qfa::RequestMethod::POST) seen->push_back("POST " + std::string(call.uri()) + " " + qfa::dump_json(call.json()));
      return SensorLink::pass_on(**model, call);
    };
  }
};

// The progress bar the discovery moves, as a list of what it did.
struct Bar {
  // Each callback locks the mutex, so steps and value change together whichever thread reports
  // progress.
  std::mutex mutex;
  std::vector<std::string> steps;
  double value = 0;
  // The first callback adds a step and records "+step"; the second sets an absolute position and
  // records "=to".
  ops::ScanProgress progress() {
    return {[this](double step) {
              std::lock_guard lock(mutex);
              steps.push_back("+" + qfa::dump_json(step));
              value += step;
            },
            [this](double to) {
              std::lock_guard lock(mutex);
              steps.push_back("=" + qfa::dump_json(to));
              value = to;
            }};
  }
};

class HrTest : public ::testing::Test {
 protected:
  // Very short poll and pairing gaps keep the simulated scans and pairings fast.
  void SetUp() override {
    env.set(std::string(ops::HR_POLL_SETTING), "0.001");
    env.set(std::string(ops::HR_PAIR_SPACING_SETTING), "0.001");
  }
  void TearDown() override {
    // The link is destroyed first, while the settings it was built under still apply.
    link.reset();
    env.restore();
  }
  velmora::test::ScopedEnv env;
  // With hr_scan_polls at 3, each scan finishes on its third poll, which gives the three progress
  // steps per scan the tests expect.
  sim::SensorModel& start(sim::FirmwareProfile profile, SensorLink::Overrides overrides = {}) {
    sim::SensorConfig config;
    config.seed = 41;
    config.profile = profile;
    config.hr_scan_polls = 3;
    config.room_monitors = std::vector<sim::HrMonitor>{
        {false, 4464, 0x11, "", ""},            // 70000
        {false, -25536, 0x01, "", ""},          // 40000
        {true, 0, 0, "A0B1C2D3E4F5", "Strap"},  // a BLE chest strap
    };
    // All six pairing resources are routed through the recorder, so the commands of every firmware
    // generation are noted.
    for (const char* uri : {"/hr/ant/pair/clear", "/hr/ble/pair/clear", "/hr/pair/clear", "/hr/ant/pair",
                            "/hr/ble/pair", "/hr/pair"}) {
      overrides.emplace(uri, recorder.handler());
    }
    // Calling start again replaces the previous link, which lets one test try several firmware
    // profiles in turn.
    link = std::make_unique<SensorLink>(config, overrides);
    *recorder.model = &link->model();
    return link->model();
  }
  qfa::DeviceRef ref() { return {link->model().name(), link->model().address_text(), {}}; }
  bool run(const ops::DeviceSequence& sequence) {
    // Opens a new client from the link for each run and returns whether the sequence succeeded;
    // messages go to out.
    return ops::run_utility_on_client([this] { return link->open(); }, ref(), out.notify(), sequence);
  }
  // Runs a sequence over the link's own client, which later reads use too
  // (a link's transmission starts once).
  void run_here(const ops::DeviceSequence& sequence) { sequence(link->client(), ref(), out.notify()); }
  // Sends the request straight to the model, past the REST stack and the recorder, to set up an
  // earlier pairing.
  void pair_directly(const std::string& uri, const qfa::Json& body) {
    ASSERT_TRUE(link->model().handle(sim::Method::POST, uri, body).is_ok()) << uri;
  }
  // The pairing lists as the device information read-out shows them.
  std::vector<std::string> paired() {
    std::vector<std::string> lines;
    ops::paired_hr_monitors(link->client(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }
  // The first message of every run() that opens a connection.
  std::string connecting() { return "Connecting to device '" + link->model().name() + "'"; }

  Recorder recorder;
  std::unique_ptr<SensorLink> link;
  Lines out;
};

// ---------------------------------------------------------------- discovery

TEST_F(HrTest, DiscoveryScansAntThenBleAndListsWhatItFound) {
  start(sim::FirmwareProfile::Current);
  Bar bar;
  EXPECT_TRUE(run(ops::hr_scanning_sequence(bar.progress())));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "ANT scan finished", "BLE scan finished",
                                                 "ANT devices: 70000, 40000", "BLE devices: A0:B1:C2:D3:E4:F5(Strap)",
                                                 "Discovered HRMs: 2 ANT, 1 BLE"}));
  // Three polls each: 0.5 / 5 / 2 per poll, the BLE half from 0.5.
  EXPECT_EQ(bar.steps, (std::vector<std::string>{"+0.05", "+0.05", "+0.05", "=0.5", "+0.05", "+0.05", "+0.05"}));
  // Three steps of 0.05 reach 0.15, the jump sets 0.5, and three more steps reach 0.65.
  EXPECT_NEAR(bar.value, 0.65, 1e-9);
}

TEST_F(HrTest, DiscoveryOnAntOnlyFirmwareSkipsBleAndStepsByATenth) {
  start(sim::FirmwareProfile::AntOnlyHr);
  Bar bar;
  EXPECT_TRUE(run(ops::hr_scanning_sequence(bar.progress())));
  EXPECT_EQ(out.lines, (std::vector<std::string>{connecting(), "FW version does not support BLE HRMs, only scanning ANT.",
                                                 "ANT scan finished", "ANT devices: 70000, 40000",
                                                 "Discovered HRMs: 2 ANT"}));
  // With only ANT scanning, each of the three polls moves the bar by 0.1, to 0.3 in total.
  EXPECT_EQ(bar.steps, (std::vector<std::string>{"+0.1", "+0.1", "+0.1"}));
}

TEST_F(HrTest, DiscoveryFailuresAndTheToolsOwnRunTimeFailures) {
  start(sim::FirmwareProfile::NoHr);
  Bar bar;
  EXPECT_FALSE(run(ops::hr_scanning_sequence(bar.progress())));
  EXPECT_EQ(out.lines.back(), "Error: HR monitors not supported");

  // The bridge to the progress bar has closed: the user is told to restart.
  out.lines.clear();
  start(sim::FirmwareProfile::Current);
  // The first callback fails the way a closed GUI bridge does. The second is left empty, and the
  // run must still end with the restart message.
  ops::ScanProgress closed{[](double) { throw qfa::RuntimeError("Cannot enqueue work to closed GUI manager"); }, {}};
  EXPECT_FALSE(run(ops::hr_scanning_sequence(closed)));
  EXPECT_EQ(out.lines.back(), "Error: please restart tool and retry");

  // A request error stays what it is.
  out.lines.clear();
  start(sim::FirmwareProfile::Current,
        {{"/hr/ble/scan", [](qfa::RestCall&) { return qfa::RouteResult(400); }}});
  EXPECT_FALSE(run(ops::hr_scanning_sequence(bar.progress())));
  EXPECT_EQ(out.lines.back(), "Error: request error: POST /hr/ble/scan -> 400 Bad Request");

  // A sensor that never finishes its scan does not hold the run.
  out.lines.clear();
  env.set(std::string(ops::HR_SCAN_LIMIT_SETTING), "0.05");
  // Scan starts are accepted, but every status poll answers status 3, so the ANT scan never
  // finishes and the 0.05 s limit ends the run.
  start(sim::FirmwareProfile::Current, {{"/hr/ant/scan", [](qfa::RestCall& call) {
                                           if (call.method() == qfa::RequestMethod::POST) return qfa::RouteResult(qfa::Json::object());
                                           return qfa::RouteResult(qfa::Json{{"status", 3}, {"num", 0}});
                                         }}});
  EXPECT_FALSE(run(ops::hr_scanning_sequence(bar.progress())));
  EXPECT_EQ(out.lines.back(), "Error: ANT scan did not finish within 0.05 s");
}

// ---------------------------------------------------------------- pairing

TEST_F(HrTest, PairingReplacesBothListsAndTheReadOutShowsExactlyThem) {
  start(sim::FirmwareProfile::Current);
  pair_directly("/hr/ant/pair", {{"cmd", 1}, {"dev_number", 5}, {"tx_type", 1}});
  pair_directly("/hr/ble/pair", {{"cmd", 1}, {"addr", "FFEEDDCCBBAA"}, {"name", "Old"}});
  // Clearing the recorder here means only the sequence's own commands are compared below.
  recorder.seen->clear();

  const auto input = ops::parse_pairing_input("70000, 40000, 12:34:56:78:AB:CD(Chest strap)");
  run_here(ops::hr_pairing_sequence(input));
  EXPECT_EQ(out.lines, (std::vector<std::string>{"HRMs successfully paired."}));
  // Both lists are cleared first, then each ANT id is paired with dev_type 120, then the BLE
  // address is paired with its colons removed. The old entries 5 and FFEEDDCCBBAA do not appear in
  // the read-out.
  EXPECT_EQ(*recorder.seen,
            (std::vector<std::string>{
                "POST /hr/ant/pair/clear {}",
                "POST /hr/ble/pair/clear {}",
                "POST /hr/ant/pair {\"cmd\": 1, \"dev_number\": 4464, \"tx_type\": 17, \"dev_type\": 120}",
                "POST /hr/ant/pair {\"cmd\": 1, \"dev_number\": -25536, \"tx_type\": 1, \"dev_type\": 120}",
                "POST /hr/ble/pair {\"cmd\": 1, \"addr\": \"12345678ABCD\", \"name\": \"Chest strap\"}",
            }));
  EXPECT_EQ(paired(), (std::vector<std::string>{"Paired ANT HRMs: [70000, 40000]",
                                                "Paired BLE HRMs: ['12:34:56:78:AB:CD(Chest strap)']"}));

  // An empty input clears both lists and still says so.
  out.lines.clear();
  // Whitespace parses to an empty input, which still clears both lists and reports success.
  run_here(ops::hr_pairing_sequence(ops::parse_pairing_input("  ")));
  EXPECT_EQ(out.lines.back(), "HRMs successfully paired.");
  EXPECT_EQ(paired(), (std::vector<std::string>{"Paired ANT HRMs: None", "Paired BLE HRMs: None"}));
}

TEST_F(HrTest, AntOnlyFirmwareWithoutClearRemovesEachPairedMonitor) {
  start(sim::FirmwareProfile::AntOnlyHrNoClear);
  pair_directly("/hr/pair", {{"cmd", 1}, {"dev_number", 11}, {"tx_type", 1}, {"dev_type", 120}});
  pair_directly("/hr/pair", {{"cmd", 1}, {"dev_number", -2}, {"tx_type", 0x21}, {"dev_type", 120}});
  recorder.seen->clear();

  run_here(ops::hr_pairing_sequence(ops::parse_pairing_input("123, 12:34:56:78:AB:CD(ignored)")));
  EXPECT_EQ(out.lines, (std::vector<std::string>{"FW version does not support BLE HRMs, only pairing ANT.",
                                                 "HRMs successfully paired."}));
  // The ANT clear is tried and refused, then the shared clear. Since these leave the monitors
  // paired, each old one is removed with cmd 2, and 0x21 shows as 33, before 123 is paired with
  // cmd 1. The BLE entry is not sent.
  EXPECT_EQ(*recorder.seen,
            (std::vector<std::string>{
                "POST /hr/ant/pair/clear {}",
                "POST /hr/pair/clear {}",
                "POST /hr/pair {\"cmd\": 2, \"dev_number\": 11, \"tx_type\": 1, \"dev_type\": 120}",
                "POST /hr/pair {\"cmd\": 2, \"dev_number\": -2, \"tx_type\": 33, \"dev_type\": 120}",
                "POST /hr/pair {\"cmd\": 1, \"dev_number\": 123, \"tx_type\": 1, \"dev_type\": 120}",
            }));
  EXPECT_EQ(paired(), (std::vector<std::string>{"Paired ANT HRMs: [123]"}));
}

TEST_F(HrTest, AntOnlyFirmwareWithClearAndFirmwareWithoutPairing) {
  start(sim::FirmwareProfile::AntOnlyHr);
  pair_directly("/hr/pair", {{"cmd", 1}, {"dev_number", 11}, {"tx_type", 1}});
  run_here(ops::hr_pairing_sequence(ops::parse_pairing_input("70000")));
  // The clear removes the earlier monitor 11, so only 70000 remains.
  EXPECT_EQ(paired(), (std::vector<std::string>{"Paired ANT HRMs: [70000]"}));

  // No pairing resource at all: the request error ends the device.
  out.lines.clear();
  start(sim::FirmwareProfile::NoHr);
  EXPECT_FALSE(run(ops::hr_pairing_sequence(ops::parse_pairing_input("70000"))));
  // On NoHr firmware the pairing sequence's first read fails with 404, and that request error ends
  // the run for the device.
  EXPECT_EQ(out.lines.back(), "Error: request error: GET /hr/pair -> 404 Not Found");
}

}  // namespace
