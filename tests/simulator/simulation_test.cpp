// The simulated world as one object: what it tells the program, what the
// mock DMS knows about its sensors, recorded data before the start, and the
// sensor controls of the control API.
#include "simulator/simulation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/bled112_emulator.hpp"
#include "tests/support/pty_watch.hpp"
#include "tests/support/ble_world.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using json = nlohmann::json;
using sim::DeviceStatus;
using sim::FirmwareProfile;
using velmora::test::wait_until;

constexpr double US_PER_HOUR = 3.6e9;

std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return {pairs.begin(), pairs.end()};
}

// Splits on every comma and keeps empty fields, because the loop runs while start is at most the
// size. "a,b" gives {"a","b"}, "a," gives {"a",""}, and an empty text gives {""}.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A pty whose master is gone either vanished or reads end of file / EIO.
sim::SensorSetup setup(FirmwareProfile profile, DeviceStatus status, double hours = 0.0, bool serial = false) {
  // Hours default to no recorded data, and serial defaults to a sensor reached over BLE.
  sim::SensorSetup s;
  s.profile = profile;
  s.status = status;
  s.recorded_hours = hours;
  s.serial = serial;
  return s;
}

// A status of 0 with a null body means no HTTP reply arrived, as reply() returns a default Reply
// when the result is empty.
struct Reply {
  int status = 0;
  json body;
};

// The control API and the DMS of one simulation, over HTTP.
class Http {
 public:
  // client_ is built from servers_.base_url(), so servers_ must stay declared before client_;
  // members initialise in declaration order. With these timeouts, a server that does not answer
  // ends the call with status 0 instead of blocking the test.
  explicit Http(sim::Simulation& simulation) : servers_(simulation.servers()), client_(servers_.base_url()) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(10);
  }

  // Any method other than GET, PUT or POST is sent as DELETE. A null body goes out as an empty
  // string, and GET and DELETE send no body at all.
  Reply control(const std::string& method, const std::string& path, const json& body = nullptr) {
    const auto full = "/control/" + path;
    const auto text = body.is_null() ? std::string() : body.dump();
    httplib::Result r = method == "GET"    ? client_.Get(full.c_str())
                        : method == "PUT"  ? client_.Put(full.c_str(), text, "application/json")
                        : method == "POST" ? client_.Post(full.c_str(), text, "application/json")
                                           : client_.Delete(full.c_str());
    return reply(r);
  }

  Reply dms(const std::string& path) {
    // Every DMS request carries the simulation's token as "Token <token>", the same value the
    // program receives in VELMORA_DMS_TOKEN.
    return reply(client_.Get(("/api/v1/" + path).c_str(), {{"Authorization", "Token " + servers_.token()}}));
  }

 private:
  static Reply reply(const httplib::Result& r) {
    if (!r) return {};
    // Parsing without exceptions turns a non-JSON body into a discarded json value, so an error
    // page still yields its status instead of throwing.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  sim::MockServers& servers_;
  httplib::Client client_;
};

// Device time stamps of the first and the last sample of a sensor's chain.
std::pair<std::int64_t, std::int64_t> chain_span(sim::SensorModel& model, int endpoint) {
  // Stays {-1, -1} when the endpoint has no chain.
  std::pair<std::int64_t, std::int64_t> span{-1, -1};
  model.with_storage([&](sim::SignalStorageModel& storage) {
    const auto chain = storage.chain(endpoint);  // newest first
    if (chain.empty()) return;
    // The chain lists newest first, so its back is the oldest bucket and its front the newest.
    const auto oldest = velmora::testing::read_timeseries(storage.find(chain.back())->payload);
    const auto newest = velmora::testing::read_timeseries(storage.find(chain.front())->payload);
    // A bucket without an explicit index spaces its samples by dt from t0, so the last one is t0 +
    // dt*(rows-1); t0 = 1000, dt = 10, rows = 4 gives 1030.
    const auto last = newest->index.empty() ? newest->t0_us + newest->dt_us * (newest->rows - 1) : newest->index.back();
    span = {oldest->index.empty() ? oldest->t0_us : oldest->index.front(), last};
  });
  return span;
}

std::size_t chain_length(sim::SensorModel& model, int endpoint) {
  std::size_t n = 0;
  // Counts the buckets under with_storage, so the storage is only touched inside its accessor; a
  // sensor without data gives 0.
  model.with_storage([&](sim::SignalStorageModel& storage) { n = storage.chain(endpoint).size(); });
  return n;
}

std::int64_t wall_us() {
  // The wall clock in microseconds since the epoch, the scale the recorded stamps and
  // device_time_us are compared on.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Simulation, DefaultWorldPointsTheProgramAtItselfRegistersEverySensorAndClosesItsPtys) {
  // Declared outside the inner scope, so the watchers outlive the Simulation and can see its ptys
  // hang up once it is destroyed.
  std::vector<velmora::test::PtyWatch> ptys;
  {
    sim::Simulation simulation(sim::SimulationOptions::default_world());
    const auto env = as_map(simulation.environment());
    for (const char* name :
         {"VELMORA_BLED112_PORTS", "VELMORA_DMS_API_URL", "VELMORA_VERSION_URL", "VELMORA_UPLOAD_URL",
          "VELMORA_DOWNLOAD_PAGE_URL", "VELMORA_CLOUD_APP_URL", "VELMORA_DMS_TOKEN"}) {
      // ASSERT, because env.at below would throw for a missing name.
      ASSERT_TRUE(env.count(name)) << name;
      EXPECT_FALSE(env.at(name).empty()) << name;
    }
    EXPECT_FALSE(env.count("VELMORA_SERIAL_SENSOR_PORTS")) << "no serial sensor in the default world";
    EXPECT_EQ(env.at("VELMORA_DMS_TOKEN"), simulation.servers().token());
    EXPECT_EQ(env.at("VELMORA_DMS_API_URL"), simulation.servers().dms_api_url());
    // The comma-separated list must match world().ports() in the same order, not just as a set.
    const auto ports = split(env.at("VELMORA_BLED112_PORTS"));
    EXPECT_EQ(ports, simulation.world().ports());
    ASSERT_EQ(ports.size(), 2u);
    for (const auto& port : ports) {
      // Opening each port proves the pty really exists at the advertised path.
      ptys.emplace_back(port);
      EXPECT_TRUE(ptys.back().opened()) << port;
    }

    // Five sensors in more than one state and profile; the DMS knows each.
    const auto sensors = simulation.sensors();
    ASSERT_EQ(sensors.size(), 5u);
    std::set<DeviceStatus> states;
    std::set<FirmwareProfile> profiles;
    // Collects whether each sensor's DMS config carries T_NIST_offset; the world must hold sensors
    // both with and without it.
    std::set<bool> with_nist;
    Http http(simulation);
    for (const auto& sensor : sensors) {
      states.insert(sensor->status());
      profiles.insert(sensor->profile());
      const auto found = http.dms("device/find?device_id=" + sensor->device_id() + "&model=nimba");
      ASSERT_EQ(found.status, 200) << sensor->device_id();
      EXPECT_EQ(found.body["device_id"], sensor->device_id());
      EXPECT_EQ(found.body["model"], "nimba");
      // The numeric id from device/find is what addresses the device's config path.
      const auto config = http.dms("device/" + std::to_string(found.body["id"].get<int>()) + "/setting/config/");
      ASSERT_EQ(config.status, 200);
      with_nist.insert(config.body["value"]["algorithm"].contains("T_NIST_offset"));
      EXPECT_EQ(simulation.servers().device(sensor->device_id())->firmware_version, sensor->firmware_version());
    }
    EXPECT_GE(states.size(), 3u);
    EXPECT_GE(profiles.size(), 3u);
    EXPECT_EQ(with_nist, (std::set<bool>{false, true}));
  }
  // Runs after the Simulation's destructor has run at the closing brace above.
  for (const auto& pty : ptys) EXPECT_TRUE(pty.hung_up());
}

TEST(Simulation, RecordedDataIsThereWhenFirstAskedAndEndsNow) {
  struct Case {
    sim::SensorSetup setup;
    int endpoint;  // the chain that holds the data
  };
  // Each case pairs a setup with the chain that should hold its data; only the measuring AntOnlyHr
  // case is checked on the preview endpoint.
  const Case cases[] = {
      {setup(FirmwareProfile::Current, DeviceStatus::LOGGING, 0.5), sim::SignalStorageModel::ENDPOINT_NATIVE},
      {setup(FirmwareProfile::Current, DeviceStatus::DOWNLOAD_READY, 1.0), sim::SignalStorageModel::ENDPOINT_NATIVE},
      {setup(FirmwareProfile::Legacy, DeviceStatus::DOWNLOAD_READY, 0.25), sim::SignalStorageModel::ENDPOINT_NATIVE},
      {setup(FirmwareProfile::NoHr, DeviceStatus::DOWNLOADING, 0.25, true), sim::SignalStorageModel::ENDPOINT_NATIVE},
      {setup(FirmwareProfile::AntOnlyHr, DeviceStatus::MEASURING, 1.0), sim::SignalStorageModel::ENDPOINT_PREVIEW},
  };
  sim::SimulationOptions options;
  options.dongles = 1;
  for (const auto& c : cases) options.sensors.push_back(c.setup);
  // An extra READY sensor with no hours is appended last, so sensors[i] still matches cases[i] and
  // this one is sensors.back().
  options.sensors.push_back(setup(FirmwareProfile::Current, DeviceStatus::READY));
  sim::Simulation simulation(options);
  // Taken once, right after construction, since the recorded data is meant to end at the moment
  // the world is built.
  const auto now = wall_us();
  const auto sensors = simulation.sensors();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(sim::profile_name(c.setup.profile)) + " " + std::string(sim::status_name(c.setup.status)));
    auto& model = *sensors[i];
    EXPECT_EQ(model.status(), c.setup.status);
    // A native bucket holds 9.6 s; a preview bucket one sample per native bucket, 24 of them.
    const double bucket_s = c.endpoint == sim::SignalStorageModel::ENDPOINT_NATIVE ? 9.6 : 9.6 * 24;
    // For example, 0.5 h native gives 1800 / 9.6 = 187.5 buckets, and 1.0 h preview gives 3600 /
    // 230.4 = 15.6; the count may be off by 2.
    const double expected = c.setup.recorded_hours * 3600.0 / bucket_s;
    EXPECT_NEAR(static_cast<double>(chain_length(model, c.endpoint)), expected, 2.0);
    // Stamped with the past hours, ending at the present; the device clock is true.
    const auto [first, last] = chain_span(model, c.endpoint);
    // The first stamp must lie within 60 s of now minus the recorded hours.
    EXPECT_NEAR(static_cast<double>(first), static_cast<double>(now) - c.setup.recorded_hours * US_PER_HOUR, 60e6);
    // The last stamp may trail now by up to two buckets: 19.2 s for native, 460.8 s for preview.
    EXPECT_NEAR(static_cast<double>(last), static_cast<double>(now), 2.0 * bucket_s * 1e6);
    EXPECT_NEAR(static_cast<double>(model.device_time_us()), static_cast<double>(wall_us()), 5e6);
  }
  // A READY sensor created without hours holds no native buckets.
  EXPECT_EQ(chain_length(*sensors.back(), sim::SignalStorageModel::ENDPOINT_NATIVE), 0u);
}

TEST(Simulation, OptionsThatDescribeNoPossibleWorldAreRefused) {
  // Each case builds its options in an immediately invoked lambda: a READY sensor with recorded
  // hours, negative hours, and a BLE sensor with zero dongles.
  const std::pair<const char*, sim::SimulationOptions> cases[] = {
      {"recorded data while ready",
       [] {
         sim::SimulationOptions o;
         o.sensors = {setup(FirmwareProfile::Current, DeviceStatus::READY, 1.0)};
         return o;
       }()},
      {"negative hours",
       [] {
         sim::SimulationOptions o;
         o.sensors = {setup(FirmwareProfile::Current, DeviceStatus::LOGGING, -1.0)};
         return o;
       }()},
      {"BLE sensor without dongle",
       [] {
         sim::SimulationOptions o;
         o.dongles = 0;
         o.sensors = {setup(FirmwareProfile::Current, DeviceStatus::READY)};
         return o;
       }()},
  };
  for (const auto& [what, options] : cases) {
    SCOPED_TRACE(what);
    // The braces construct a temporary Simulation, so the refusal must come from the constructor
    // itself.
    EXPECT_THROW(sim::Simulation{options}, qfa::ValueError);
  }
}

class ControlApi : public ::testing::Test {
 protected:
  // Two dongles and three sensors; the third is the serial NoHr one, the only one given a serial
  // port.
  static sim::SimulationOptions world() {
    sim::SimulationOptions o;
    o.dongles = 2;
    o.sensors = {setup(FirmwareProfile::Current, DeviceStatus::READY),
                 setup(FirmwareProfile::Current, DeviceStatus::LOGGING, 0.2),
                 setup(FirmwareProfile::NoHr, DeviceStatus::READY, 0.0, true)};
    return o;
  }
  // Declared before http and the sensor pointers, which all read from it during initialisation.
  sim::Simulation simulation{world()};
  Http http{simulation};
  // The indexes follow the order of the sensors in world().
  std::shared_ptr<sim::SensorModel> ready = simulation.sensors().at(0);
  std::shared_ptr<sim::SensorModel> logging = simulation.sensors().at(1);
  std::shared_ptr<sim::SensorModel> serial = simulation.sensors().at(2);
};

std::set<std::string> scan(const std::string& port) {
  // Each scan opens its own client on the port, listens for 1 s, then closes it, so successive
  // scans of the same port do not share a connection.
  auto central = std::make_shared<qfa::BleBlueGigaClient>(port);
  central->start();
  std::set<std::string> out;
  for (const auto& device : central->scan_devices(std::nullopt, std::nullopt, 1.0).devices)
    out.insert(device->address());
  central->close();
  return out;
}

TEST_F(ControlApi, ListsEverySensorWithItsSerialPort) {
  const auto list = http.control("GET", "sensors");
  ASSERT_EQ(list.status, 200);
  // One entry per sensor, in the order they were configured.
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[1]["address"], logging->address_text());
  EXPECT_EQ(list.body[1]["device_id"], logging->device_id());
  EXPECT_EQ(list.body[1]["state"], "logging");
  EXPECT_EQ(list.body[1]["profile"], "current");
  EXPECT_TRUE(list.body[1]["serial_port"].is_null());
  // One reach entry per dongle.
  EXPECT_EQ(list.body[1]["reach"].size(), 2u);
  // 0.2 h at 9.6 s per native bucket is 75 buckets, so more than 70 leaves room for rounding.
  EXPECT_GT(list.body[1]["storage"]["buckets"].get<int>(), 70);
  EXPECT_EQ(list.body[2]["profile"], "no-hr");
  EXPECT_EQ(list.body[2]["serial_port"], simulation.serial_port(2));
  EXPECT_EQ(as_map(simulation.environment()).at("VELMORA_SERIAL_SENSOR_PORTS"), simulation.serial_port(2));
  // F_OK checks only that the serial port's path exists.
  EXPECT_EQ(::access(simulation.serial_port(2).c_str(), F_OK), 0);
  EXPECT_GT(list.body[0]["battery_v"].get<double>(), 3.5);
}

TEST_F(ControlApi, StateChangesFollowTheSensorsRules) {
  // Returns only the status; the tests then check the model itself to see whether the change was
  // applied.
  auto put = [&](const std::shared_ptr<sim::SensorModel>& m, const json& body) {
    return http.control("PUT", "sensors/" + m->address_text(), body).status;
  };
  EXPECT_EQ(put(ready, {{"state", "logging"}}), 200);
  EXPECT_EQ(ready->status(), DeviceStatus::LOGGING);
  // A state may also be given as a number; 3 is accepted here and leaves the sensor
  // DOWNLOAD_READY.
  EXPECT_EQ(put(ready, {{"state", 3}}), 200);
  EXPECT_EQ(ready->status(), DeviceStatus::DOWNLOAD_READY);
  EXPECT_EQ(put(logging, {{"state", "standby"}}), 400) << "logged data leaves only through download ready";
  EXPECT_EQ(logging->status(), DeviceStatus::LOGGING);
  // Each body must be refused: an unknown state name, a battery of 7.5, a text battery, an unknown
  // key, a text in_reach, an rssi of -200, and three reach flags for two dongles.
  const std::pair<json, int> bad[] = {
      {{{"state", "sleeping"}}, 400}, {{{"battery", 7.5}}, 400}, {{{"battery", "low"}}, 400}, {{{"colour", "red"}}, 400},
      {{{"in_reach", "yes"}}, 400},   {{{"rssi", -200}}, 400},   {{{"in_reach", {true, true, true}}}, 400},
  };
  for (const auto& [body, status] : bad) EXPECT_EQ(put(logging, body), status) << body.dump();
  EXPECT_EQ(put(serial, {{"in_reach", false}}), 400) << "a serial sensor has no radio";

  // A pinned battery is what the sensor reports, until it is released.
  EXPECT_EQ(put(serial, {{"battery", 3.561}}), 200);
  // Asks the sensor model directly, bypassing the control API, to see what the program would read.
  const auto pinned = serial->handle(sim::Method::GET, "/battery");
  ASSERT_TRUE(pinned.is_ok());
  // The pinned 3.561 comes back from the sensor as v = 3561, a thousand times the control value.
  EXPECT_EQ(pinned.body["v"], 3561);
  EXPECT_EQ(pinned.body["p"], 2);
  EXPECT_EQ(http.control("GET", "sensors/" + serial->address_text()).body["battery_v"], 3.561);
  // A null battery releases the pin, and the reported value moves away from 3561.
  EXPECT_EQ(put(serial, {{"battery", nullptr}}), 200);
  EXPECT_NE(serial->handle(sim::Method::GET, "/battery").body["v"], 3561);
  // An address no sensor has gives 404, not 400.
  EXPECT_EQ(http.control("PUT", "sensors/00:11:22:33:44:55", {{"state", "ready"}}).status, 404);
}

TEST_F(ControlApi, ReachPerDongleDecidesWhichDongleHearsTheSensor) {
  const auto ports = simulation.world().ports();
  // The device_id works as the path key just like the address. in_reach is a list indexed by
  // dongle (out of reach of dongle 0, in reach of dongle 1), and rssi is keyed by the dongle index
  // as a string.
  ASSERT_EQ(http.control("PUT", "sensors/" + ready->device_id(), {{"in_reach", {false, true}}, {"rssi", {{"1", -85}}}})
                .status,
            200);
  const auto bytes = ready->address();  // most significant byte first; the radio's order is the reverse
  // Reversed into the radio's byte order before asking the world, which is keyed by the radio
  // form.
  const sim::BdAddr address{bytes[5], bytes[4], bytes[3], bytes[2], bytes[1], bytes[0]};
  EXPECT_FALSE(simulation.world().reach(0, address).in_reach);
  EXPECT_EQ(simulation.world().reach(1, address).rssi, -85);
  // Both scans run through the BLE client, so they show what the program would actually hear on
  // each dongle.
  const auto on_first = scan(ports[0]);
  const auto on_second = scan(ports[1]);
  EXPECT_FALSE(on_first.count(ready->address_text()));
  EXPECT_TRUE(on_first.count(logging->address_text()));
  EXPECT_TRUE(on_second.count(ready->address_text()));

  // A plain true, not a list, brings the sensor back into reach of the first dongle.
  ASSERT_EQ(http.control("PUT", "sensors/" + ready->device_id(), {{"in_reach", true}}).status, 200);
  EXPECT_TRUE(scan(ports[0]).count(ready->address_text()));
}

TEST_F(ControlApi, FaultsAreSetReadAndClearedAndBucketsDamaged) {
  const auto key = "sensors/" + logging->address_text() + "/faults";
  // Sets transport faults: an answer delay, a URI that never answers, and an overload probability.
  const json faults = {{"answer_delay_s", 0.25}, {"silent_uris", {"/battery"}}, {"overload_probability", 0.5}};
  auto put = http.control("PUT", key, faults);
  ASSERT_EQ(put.status, 200);
  // The PUT answers with the faults now in force.
  EXPECT_EQ(put.body["answer_delay_s"], 0.25);
  EXPECT_EQ(http.control("GET", key).body["silent_uris"], json::array({"/battery"}));

  // The front of the native chain is the newest bucket's sequence number.
  std::uint32_t newest = 0;
  logging->with_storage([&](sim::SignalStorageModel& s) { newest = s.chain(s.ENDPOINT_NATIVE).front(); });
  // A bad entry refuses the whole request: nothing changes.
  EXPECT_EQ(
      http.control("PUT", key, {{"buckets", {{{"newest", 0}, {"fault", "invalid"}}, {{"fault", "invalid"}}}}}).status,
      400);
  // An unknown sequence number gives 404 rather than 400.
  EXPECT_EQ(http.control("PUT", key, {{"buckets", {{{"seq", 999999}, {"fault", "invalid"}}}}}).status, 404);
  // Neither refused request touched the newest bucket.
  logging->with_storage([&](sim::SignalStorageModel& s) { EXPECT_TRUE(s.find(newest)->valid); });
  // Bucket faults alone leave the transport faults as they are.
  ASSERT_EQ(http.control("PUT", key, {{"buckets", {{{"newest", 0}, {"fault", "invalid"}}}}}).status, 200);
  // {"newest", 0} addresses the newest bucket, which is now marked invalid.
  logging->with_storage([&](sim::SignalStorageModel& s) { EXPECT_FALSE(s.find(newest)->valid); });
  // The overload probability set earlier is still in force after the bucket-only request.
  EXPECT_EQ(http.control("GET", key).body["overload_probability"], 0.5);

  // A negative answer delay is refused.
  EXPECT_EQ(http.control("PUT", key, {{"answer_delay_s", -1}}).status, 400);
  const auto cleared = http.control("DELETE", key);
  ASSERT_EQ(cleared.status, 200);
  // DELETE answers with what an empty SensorFaults serialises to, i.e. all faults cleared.
  EXPECT_EQ(cleared.body, json(sim::to_json(sim::SensorFaults{})));
}

TEST_F(ControlApi, RecordAddsDataInTimeOrder) {
  const auto before = chain_length(*logging, sim::SignalStorageModel::ENDPOINT_NATIVE);
  const auto [first, last] = chain_span(*logging, sim::SignalStorageModel::ENDPOINT_NATIVE);
  // 0.1 h at 9.6 s per native bucket should add 37.5 buckets, give or take 2.
  const auto reply = http.control("POST", "sensors/" + logging->device_id() + "/record", {{"hours", 0.1}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_NEAR(static_cast<double>(chain_length(*logging, sim::SignalStorageModel::ENDPOINT_NATIVE) - before), 37.5,
              2.0);
  // The data goes on after what the sensor held; nothing is stamped before it.
  const auto [first_after, last_after] = chain_span(*logging, sim::SignalStorageModel::ENDPOINT_NATIVE);
  EXPECT_EQ(first_after, first);
  // The newest stamp moves on by 0.1 h, which is 3.6e8 µs, within 30 s.
  EXPECT_NEAR(static_cast<double>(last_after - last), 0.1 * US_PER_HOUR, 30e6);
  logging->with_storage([](sim::SignalStorageModel& s) {
    const auto chain = s.chain(s.ENDPOINT_NATIVE);
    // The chain is newest first, so each bucket's t0 must be strictly greater than that of the
    // bucket after it.
    for (std::size_t i = 1; i < chain.size(); ++i)
      ASSERT_GT(velmora::testing::read_timeseries(s.find(chain[i - 1])->payload)->t0_us,
                velmora::testing::read_timeseries(s.find(chain[i])->payload)->t0_us);
  });

  EXPECT_EQ(http.control("POST", "sensors/" + ready->device_id() + "/record", {{"hours", 0.1}}).status, 400)
      << "a ready sensor records nothing";
  // Zero hours is refused as well.
  EXPECT_EQ(http.control("POST", "sensors/" + logging->device_id() + "/record", {{"hours", 0}}).status, 400);
}

TEST_F(ControlApi, FlashedFirmwareVersionReachesTheDms) {
  // The checker accepts any image and reports 7.7.7 as its version.
  ready->set_image_checker([](qfa::ByteView) { return std::optional<std::string>("7.7.7"); });
  ASSERT_EQ(ready->handle(sim::Method::PUT, "/fw/control", {{"state", "erasing"}}).status, 200);
  // Erasing completes asynchronously, so the test polls until the sensor reports ready before
  // writing.
  ASSERT_TRUE(wait_until([&] { return ready->handle(sim::Method::GET, "/fw/control").body["state"] == "ready"; },
                         std::chrono::seconds(10)));
  ASSERT_EQ(ready->handle(sim::Method::PUT, "/fw/0/4", {{"d", "AAAAAA=="}}).status, 200);
  ASSERT_EQ(ready->handle(sim::Method::PUT, "/fw/control", {{"state", "flash"}}).status, 200);
  // The sensor's own version changes as soon as flash returns; the DMS only catches up later,
  // hence the wait that follows.
  ASSERT_EQ(ready->firmware_version(), "7.7.7");
  EXPECT_TRUE(wait_until([&] { return simulation.servers().device(ready->device_id())->firmware_version == "7.7.7"; },
                         std::chrono::seconds(10)));
}

}  // namespace

namespace {

// The sensors brought in one after another: out of reach until their time,
// in "Download ready" with data, and gone again a set time after READY.
TEST(Simulation, ArrivalsComeIntoReachInTurnAndLeaveAfterReady) {
  sim::SimulationOptions options;
  options.dongles = 2;
  options.arrivals.count = 2;
  options.arrivals.over_minutes = 0.05;  // the first after 1.5 s, the second after 3 s
  options.arrivals.recorded_hours = 0.05;
  // Once a sensor is READY, it leaves reach 0.2 s later.
  options.leave_after_ready_s = 0.2;
  sim::Simulation simulation(options);
  ASSERT_EQ(simulation.sensors().size(), 2u);
  // Same reversal into radio byte order as in ReachPerDongleDecidesWhichDongleHearsTheSensor.
  auto radio_address = [](const sim::SensorModel& s) {
    const auto bytes = s.address();
    return sim::BdAddr{bytes[5], bytes[4], bytes[3], bytes[2], bytes[1], bytes[0]};
  };
  // In reach means heard by both dongles and out of reach means heard by neither, so a sensor
  // heard by only one passes neither check.
  auto in_reach = [&](std::size_t i) {
    const auto address = radio_address(*simulation.sensors()[i]);
    return simulation.world().reach(0, address).in_reach && simulation.world().reach(1, address).in_reach;
  };
  auto out_of_reach = [&](std::size_t i) {
    const auto address = radio_address(*simulation.sensors()[i]);
    return !simulation.world().reach(0, address).in_reach && !simulation.world().reach(1, address).in_reach;
  };
  // Every arrival starts in DOWNLOAD_READY with data already stored.
  for (const auto& sensor : simulation.sensors()) {
    EXPECT_EQ(sensor->status(), sim::DeviceStatus::DOWNLOAD_READY);
    bool empty = true;
    sensor->with_storage([&](sim::SignalStorageModel& s) { empty = s.empty(); });
    EXPECT_FALSE(empty);
  }
  EXPECT_TRUE(out_of_reach(0));
  EXPECT_TRUE(out_of_reach(1));
  ASSERT_TRUE(wait_until([&] { return in_reach(0); }, std::chrono::seconds(10)));
  // Checked right after the first arrives, while the second is still due later.
  EXPECT_TRUE(out_of_reach(1));
  ASSERT_TRUE(wait_until([&] { return in_reach(1); }, std::chrono::seconds(10)));

  // READY as a download leaves it: the first goes, the second stays.
  ASSERT_TRUE(simulation.sensors()[0]
                  ->handle(sim::Method::PUT, "/info/settings", sim::Json{{"s", static_cast<int>(sim::DeviceStatus::READY)}})
                  .is_ok());
  // After s = READY is written through /info/settings, the sensor should leave within about 0.2 s;
  // 10 s is only an upper bound for the poll.
  ASSERT_TRUE(wait_until([&] { return out_of_reach(0); }, std::chrono::seconds(10)));
  // The second sensor never became READY, so it stays in reach.
  EXPECT_TRUE(in_reach(1));
}

}  // namespace
