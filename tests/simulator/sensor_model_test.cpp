/*
 * Tests the simulated sensor's resource handler. A fixture builds a SensorModel from a firmware
 * profile, an initial device state and a seed, all on one manual clock. Helpers pass a method, URI
 * and JSON body to handle, and check that each answer fits one answer packet. The tests change
 * states, advance the clock so that recording, erasing and scans can progress, then read resources
 * back to check keys, values and status codes. Firmware uploads use the small test image format
 * read by check_test_image, unless a test clears that checker. Other tests cover advertising data,
 * log packets and which routes each profile has.
 */
#include "simulator/sensor_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/firmware_image.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using sim::DeviceStatus;
using sim::FirmwareProfile;
using sim::Json;
using sim::Method;

namespace {

// Microseconds per second: run_for, the erase durations and the /time value all count
// microseconds.
constexpr std::int64_t kSecond = 1'000'000;

// All eight profiles. The packet-size test walks every route of each one.
const FirmwareProfile kAllProfiles[] = {FirmwareProfile::Current,      FirmwareProfile::NoDeviceSettings,
                                        FirmwareProfile::AntOnlyHr,    FirmwareProfile::AntOnlyHrNoClear,
                                        FirmwareProfile::NoHr,         FirmwareProfile::Legacy,
                                        FirmwareProfile::NoBootloader, FirmwareProfile::Factory};

// A test image: "IMG1", the version text, a 0 byte, then filler.
std::optional<std::string> check_test_image(qfa::ByteView image) {
  // Copies the bytes into a string so that find can look for the terminating 0 byte.
  const std::string text(image.begin(), image.end());
  // rfind from position 0 only matches at the start, so this is a starts-with test for the 4-byte
  // prefix.
  if (text.rfind("IMG1", 0) != 0) return std::nullopt;
  // The search starts after the prefix. An image with no 0 byte after it is rejected as broken.
  const auto end = text.find('\0', 4);
  if (end == std::string::npos) return std::nullopt;
  // Returns the text between the prefix and the first 0. For "IMG1" "2.0.0" '\0' "fff…", end is 9,
  // so the result is substr(4, 5) = "2.0.0".
  return text.substr(4, end - 4);
}

// Holds one sensor at a time. Every test reaches it through the helpers below, which go through
// handle as a host request would.
class SensorTest : public ::testing::Test {
 protected:
  // Each call replaces the previous sensor, so a reference returned earlier dangles after the next
  // make. The seed defaults to 3 unless a test sets it.
  sim::SensorModel& make(FirmwareProfile profile = FirmwareProfile::Current, DeviceStatus initial = DeviceStatus::READY,
                         std::uint64_t seed = 3) {
    sim::SensorConfig config;
    config.seed = seed;
    config.profile = profile;
    config.initial_status = initial;
    sim::StorageConfig storage;
    // The storage version and format come from the profile's traits, so /mem reports what that
    // firmware would report.
    const auto traits = sim::profile_traits(profile);
    storage.version = traits.storage_version;
    storage.storage_format = traits.storage_format;
    // Storage initialisation takes no time, while an erase takes 2 s. Tests wait exactly run_for(2
    // * kSecond) for erases and for a factory reset to finish.
    storage.init_duration_us = 0;
    storage.erase_duration_us = 2 * kSecond;
    config.storage = storage;
    // Makes flashing accept only images in the test format, so a flash takes its version from the
    // text after "IMG1".
    config.image_checker = check_test_image;
    // The sensor shares the fixture's clock, so run_for moves this sensor's time forward.
    sensor = std::make_unique<sim::SensorModel>(config, clock);
    return *sensor;
  }
  // Every answer, refusals included, is checked against the single-packet limit before the test
  // looks at its status.
  sim::Answer call(Method m, const std::string& uri, const Json& body = Json::object()) {
    auto a = sensor->handle(m, uri, body);
    EXPECT_LE(sim::answer_packet_size(uri, a.body), sim::MAX_ANSWER_PACKET_BYTES) << uri;
    return a;
  }
  // For reads that must succeed. A non-200 answer fails the test but still returns its body.
  Json get(const std::string& uri) {
    auto a = call(Method::GET, uri);
    EXPECT_EQ(a.status, 200) << uri;
    return a.body;
  }
  // The state goes out as its integer enum value under key "s". The caller receives only the
  // status code.
  int set_state(DeviceStatus s) { return call(Method::PUT, "/info/settings", {{"s", static_cast<int>(s)}}).status; }
  // Reads the state back as the sensor reports it, not as it was requested.
  DeviceStatus state() { return static_cast<DeviceStatus>(get("/info/settings")["s"].get<int>()); }
  void run_for(std::int64_t us) { clock->advance(std::chrono::microseconds(us)); }
  std::string storage_state() { return get("/mem")["state"]; }

  // One clock for the whole test. A sensor made later starts from the time already reached, not
  // from zero.
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  std::unique_ptr<sim::SensorModel> sensor;
};

// The same seed must give the same identity, and the name and ANT number are derived from the
// address text.
TEST_F(SensorTest, IdentityIsARandomStaticAddressFromTheSeed) {
  auto& a = make(FirmwareProfile::Current, DeviceStatus::READY, 11);
  const auto text = a.address_text();
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << text;
  // The two top bits of the first address byte must be set.
  EXPECT_EQ(a.address()[0] & 0xC0, 0xC0);
  // substr(12) of "AA:BB:CC:DD:EE:FF" is "EE:FF", so the name ends with the last two octets.
  EXPECT_EQ(a.name(), "NIMBA " + text.substr(12));
  // Those two octets are joined without the colon and read as hex. "EE:FF" becomes 0xEEFF.
  EXPECT_EQ(a.ant_number(), std::stoi(text.substr(12, 2) + text.substr(15, 2), nullptr, 16));
  EXPECT_EQ(get("/version")["device_id"], a.device_id());
  const auto address = a.address();
  // A rebuild with seed 11 reproduces the address. Seed 12 must give a different one.
  EXPECT_EQ(make(FirmwareProfile::Current, DeviceStatus::READY, 11).address(), address);
  EXPECT_NE(make(FirmwareProfile::Current, DeviceStatus::READY, 12).address(), address);
}

TEST_F(SensorTest, ResourcesAnswerWithTheKeysTheHostReads) {
  make();
  // Each resource paired with the keys its body must contain. Extra keys are allowed.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/version", {"version", "device_id"}},
      {"/fw", {"info", "factory", "model", "bl", "devid", "channel", "hash", "version", "key"}},
      {"/fw/control", {"state", "max_chunk_size"}},
      {"/battery", {"v", "p"}},
      {"/perm", {"permission"}},
      {"/mem", {"version", "endpoint_count", "state", "bucket_usage", "bucket_count", "bucket_size"}},
      {"/mem/endpoint/1", {"id", "idh", "last_seq"}},
      {"/mem/r/0/c", {"seq", "prev", "idh", "valid", "type", "psz"}},
      {"/info/settings", {"s"}},
      {"/time", {"t"}},
      {"/device/settings", {"standby", "hrmode", "antmox"}},
      {"/standby/settings", {"allowed"}},
      {"/user/settings", {"id", "age", "weight", "height", "sex"}},
      {"/cbta/settings", {"pos", "T", "dt", "S0", "S1", "T0off", "T1off"}},
      {"/cbtap0/settings", {"hrthr", "hrmax", "tau"}},
      {"/cbtap1/settings", {"Tni_off", "mode"}},
      {"/cbta/data", {"format"}},
      {"/cbta/data/curr", {"skin", "cbt", "hf", "quality"}},
      {"/hr/ant/scan", {"status", "num"}},
      {"/hr/ble/scan", {"scanning", "num"}},
      {"/hr/ant/pair", {"num"}},
      {"/hr/ble/pair", {"num"}},
  };
  for (const auto& [uri, keys] : cases) {
    auto body = get(uri);
    for (const auto& key : keys) EXPECT_TRUE(body.contains(key)) << uri << " lacks " << key;
  }
  // "v" carries the physiology battery voltage at the current device time, times 1000 and rounded.
  EXPECT_EQ(get("/battery")["v"].get<int>(),
            std::lround(sensor->physiology().at(sensor->device_time_us()).battery_v * 1000));
}

TEST_F(SensorTest, EveryReadableResourceOfEveryProfileFitsOnePacket) {
  for (auto profile : kAllProfiles) {
    make(profile);
    // Fill the text settings and lists to their limits first.
    call(Method::PUT, "/user/settings", {{"id", std::string(sim::SensorModel::MAX_TEXT_SETTING, 'x')}});
    // Only profiles that have the BLE pair list get it filled.
    if (call(Method::GET, "/hr/ble/pair").is_ok()) {
      // Eight entries with 32-character names. The pairing test shows that a ninth entry is
      // refused, so this fills the list.
      for (int i = 0; i < 8; ++i)
        call(Method::POST, "/hr/ble/pair",
             {{"cmd", 1}, {"addr", "A1B2C3D4E5F" + std::to_string(i)}, {"name", std::string(32, 'n')}});
    }
    for (const auto& module : sensor->modules()) {
      for (const auto& route : module->get_routes()) {
        if (!route.allowed_methods.contains(Method::GET)) continue;
        // Route templates name their parameters as "#name". Each one is replaced with 0 to form a
        // URI the handler can resolve.
        const auto uri = std::regex_replace(route.parts.text(), std::regex("#[a-z_]+"), "0");
        // Calls handle directly, so error answers on routes that have nothing at index 0 are
        // measured but do not fail the test.
        auto a = sensor->handle(Method::GET, uri);
        EXPECT_LE(sim::answer_packet_size(uri, a.body), sim::MAX_ANSWER_PACKET_BYTES) << uri;
      }
    }
  }
}

TEST_F(SensorTest, RefusedStateChangesAnswer400AndLeaveTheStateAlone) {
  using S = DeviceStatus;
  // One transition: starting state, requested state and the expected status.
  struct Case {
    S from, to;
    int status;
  } cases[] = {
      {S::READY, S::LOGGING, 200},
      {S::READY, S::MEASURING, 200},
      {S::READY, S::DOWNLOADING, 400},
      {S::READY, S::DOWNLOAD_READY, 400},
      {S::READY, S::STANDBY, 400},  // standby not allowed by default
      {S::LOGGING, S::DOWNLOAD_READY, 200},
      {S::LOGGING, S::READY, 400},
      {S::LOGGING, S::MEASURING, 400},
      {S::LOGGING, S::SHIPPING, 400},
      {S::DOWNLOAD_READY, S::DOWNLOADING, 200},
      {S::DOWNLOAD_READY, S::READY, 200},
      {S::DOWNLOAD_READY, S::SHIPPING, 200},
      {S::DOWNLOADING, S::READY, 200},
      {S::DOWNLOADING, S::LOGGING, 400},
      {S::MEASURING, S::LOGGING, 200},
      {S::SHIPPING, S::READY, 200},
      {S::READY, S::FACTORY_RESET, 200},
      {S::LOGGING, S::LOGGING, 200},
      {S::READY, S::ERROR, 400},
      {S::READY, S::UNKNOWN, 400},
      {S::READY, S::INITIALIZATION, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sim::status_name(c.from)) + " -> " + std::string(sim::status_name(c.to)));
    make(FirmwareProfile::Current, c.from);
    // Empties the log so that the last line afterwards comes from this change.
    sensor->take_log_lines();
    EXPECT_EQ(set_state(c.to), c.status);
    // An accepted change takes effect at once. A refused change leaves the starting state.
    EXPECT_EQ(state(), c.status == 200 ? c.to : c.from);
    auto lines = sensor->take_log_lines();
    ASSERT_FALSE(lines.empty());
    // The last log line has level 16 when the change is accepted and level 1 when it is refused.
    EXPECT_EQ(lines.back().level, c.status == 200 ? 16 : 1) << lines.back().message;
  }
  make();
  // A number, a wrong key ("state" instead of "s") and a string value are each refused.
  EXPECT_EQ(call(Method::PUT, "/info/settings", {{"s", 11}}).status, 400);
  EXPECT_EQ(call(Method::PUT, "/info/settings", {{"state", 2}}).status, 400);
  EXPECT_EQ(call(Method::PUT, "/info/settings", {{"s", "2"}}).status, 400);
  // Allowing standby in device settings makes READY to STANDBY, refused in the table, succeed.
  ASSERT_EQ(call(Method::PUT, "/device/settings", {{"standby", true}}).status, 200);
  EXPECT_EQ(set_state(DeviceStatus::STANDBY), 200);
}

TEST_F(SensorTest, DeviceStatesDriveTheStorageOnCurrentFirmware) {
  make();
  ASSERT_EQ(set_state(DeviceStatus::LOGGING), 200);
  // On current firmware, LOGGING alone starts recording.
  EXPECT_EQ(storage_state(), "recording");
  run_for(30 * kSecond);
  // After 30 s of logging, endpoint 0 has written at least 3 sequence numbers.
  const auto logged = get("/mem/endpoint/0")["last_seq"].get<int>();
  EXPECT_GE(logged, 3);
  ASSERT_EQ(set_state(DeviceStatus::DOWNLOAD_READY), 200);
  EXPECT_EQ(storage_state(), "paused");
  run_for(30 * kSecond);
  // last_seq still grows after the pause, so the bucket that was already started is completed and
  // stored.
  EXPECT_GT(get("/mem/endpoint/0")["last_seq"].get<int>(), logged) << "the begun bucket was kept";
  const auto usage = get("/mem")["bucket_usage"];
  run_for(30 * kSecond);
  // Once that bucket is done, bucket usage stays the same for another 30 s.
  EXPECT_EQ(get("/mem")["bucket_usage"], usage);
  ASSERT_EQ(set_state(DeviceStatus::DOWNLOADING), 200);
  // Leaving DOWNLOADING for READY frees the data, which starts a 2 s erase.
  ASSERT_EQ(set_state(DeviceStatus::READY), 200);  // the download is done: data freed
  EXPECT_EQ(storage_state(), "erasing");
  run_for(2 * kSecond);
  EXPECT_EQ(storage_state(), "ready");
  EXPECT_EQ(get("/mem")["bucket_usage"], 0);

  // Measuring keeps the preview only.
  ASSERT_EQ(set_state(DeviceStatus::MEASURING), 200);
  // Ten minutes of measuring leave endpoint 0 empty, while endpoint 1 (the preview) grows.
  run_for(600 * kSecond);
  EXPECT_EQ(get("/mem/endpoint/0")["last_seq"], 0);
  EXPECT_GT(get("/mem/endpoint/1")["last_seq"].get<int>(), 0);

  // Logging from measuring erases the preview first, then records.
  ASSERT_EQ(set_state(DeviceStatus::LOGGING), 200);
  // The switch is accepted at once, but recording waits until the preview erase ends.
  EXPECT_EQ(storage_state(), "erasing");
  run_for(2 * kSecond);
  EXPECT_EQ(storage_state(), "recording");
  EXPECT_EQ(get("/mem/endpoint/1")["last_seq"], 0);
}

TEST_F(SensorTest, LegacyFirmwareLeavesTheStorageToTheHost) {
  // On legacy firmware, state changes never move the storage. The host sets /mem state itself.
  make(FirmwareProfile::Legacy);
  EXPECT_EQ(get("/mem")["version"], "1.0.3");
  ASSERT_EQ(set_state(DeviceStatus::LOGGING), 200);
  EXPECT_EQ(storage_state(), "ready");
  ASSERT_EQ(call(Method::PUT, "/mem", {{"state", "recording"}}).status, 200);
  run_for(20 * kSecond);
  ASSERT_EQ(set_state(DeviceStatus::DOWNLOAD_READY), 200);
  // DOWNLOAD_READY does not pause the storage here. It keeps recording until the host stops it.
  EXPECT_EQ(storage_state(), "recording");
  ASSERT_EQ(call(Method::PUT, "/mem", {{"state", "ready"}}).status, 200);
  EXPECT_GT(get("/mem/endpoint/0")["last_seq"].get<int>(), 0);
  // Once data exists, recording cannot restart until an erase.
  EXPECT_EQ(call(Method::PUT, "/mem", {{"state", "recording"}}).status, 400) << "must erase first";
}

TEST_F(SensorTest, FactoryResetErasesDataAndSettingsAndTakesAWhile) {
  // Starts in LOGGING, so the reset must also clear recorded buckets.
  make(FirmwareProfile::Current, DeviceStatus::LOGGING);
  run_for(20 * kSecond);
  ASSERT_EQ(call(Method::PUT, "/user/settings", {{"id", "subject-7"}}).status, 200);
  ASSERT_EQ(
      call(Method::POST, "/hr/ant/pair", {{"cmd", 1}, {"dev_number", 123}, {"tx_type", 1}, {"dev_type", 120}}).status,
      200);
  ASSERT_EQ(call(Method::PUT, "/perm/settings", {{"rkey", "c-key"}}).status, 200);
  ASSERT_EQ(set_state(DeviceStatus::FACTORY_RESET), 200);
  EXPECT_EQ(state(), DeviceStatus::FACTORY_RESET);
  // While the reset runs, other state changes are refused.
  EXPECT_EQ(set_state(DeviceStatus::LOGGING), 400);
  // The reset takes the same 2 s as a storage erase and then returns to READY.
  run_for(2 * kSecond);
  EXPECT_EQ(state(), DeviceStatus::READY);
  EXPECT_EQ(get("/user/settings")["id"], "");
  EXPECT_EQ(get("/hr/ant/pair")["num"], 0);
  // The permission level falls back to "A" once the stored key is cleared.
  EXPECT_EQ(get("/perm")["permission"], "A");
  EXPECT_EQ(get("/mem")["bucket_usage"], 0);
}

TEST_F(SensorTest, SettingsAreCheckedStoredAndReadBack) {
  make();
  // A negative age is accepted and must read back unchanged with the other fields.
  const Json user = {{"id", "subject 42"}, {"age", -3}, {"weight", 70}, {"height", 180}, {"sex", 1}};
  ASSERT_EQ(call(Method::PUT, "/user/settings", user).status, 200);
  EXPECT_EQ(get("/user/settings"), user);
  ASSERT_EQ(call(Method::PUT, "/cbta/settings", {{"S0", 12.5}, {"S1", 0.1}, {"T0off", 0.2}, {"T1off", -0.1}}).status,
            200);
  // A PUT with only some keys changes only those keys. S0 keeps 12.5 after pos is written.
  ASSERT_EQ(call(Method::PUT, "/cbta/settings", {{"pos", 1}}).status, 200);
  EXPECT_EQ(get("/cbta/settings")["pos"], 1);
  EXPECT_EQ(get("/cbta/settings")["S0"], 12.5);
  ASSERT_EQ(call(Method::PUT, "/cbtap1/settings", {{"Tni_off", 0.05}}).status, 200);
  EXPECT_EQ(get("/cbtap1/settings")["Tni_off"], 0.05);

  // Refused for an unknown key, a wrong JSON type (string, fraction, integer for a flag), a value
  // out of range, an over-long id, or a body that is not an object.
  const std::pair<const char*, Json> refused[] = {
      {"/user/settings", {{"nickname", "x"}}},
      {"/user/settings", {{"age", "42"}}},
      {"/user/settings", {{"age", 4.2}}},
      {"/user/settings", {{"sex", 2}}},
      {"/user/settings", {{"id", std::string(33, 'x')}}},
      {"/cbta/settings", {{"pos", 3}}},
      {"/cbta/settings", {{"S0", "12"}}},
      {"/device/settings", {{"hrmode", 4}}},
      {"/device/settings", {{"antmox", -1}}},
      {"/device/settings", {{"standby", 1}}},
      {"/standby/settings", {{"allowed", "yes"}}},
      {"/user/settings", Json::array()},
  };
  for (const auto& [uri, body] : refused) EXPECT_EQ(call(Method::PUT, uri, body).status, 400) << uri << body.dump();
  // Refused PUTs write nothing, so the stored user stays exactly as first written.
  EXPECT_EQ(get("/user/settings"), user);

  // Standby is one flag behind two resources.
  ASSERT_EQ(call(Method::PUT, "/device/settings", {{"standby", true}, {"hrmode", 3}}).status, 200);
  EXPECT_EQ(get("/standby/settings")["allowed"], true);
  ASSERT_EQ(call(Method::PUT, "/standby/settings", {{"allowed", false}}).status, 200);
  // antmox still holds its starting value, 1, because neither PUT touched it.
  EXPECT_EQ(get("/device/settings"), (Json{{"standby", false}, {"hrmode", 3}, {"antmox", 1}}));
}

TEST_F(SensorTest, ClockAndPermissionKey) {
  make();
  // The device time is microseconds and is stored as set.
  const std::int64_t t = 1'800'000'000'000'000;
  ASSERT_EQ(call(Method::PUT, "/time", {{"t", t}}).status, 200);
  EXPECT_EQ(get("/time")["t"], t);
  run_for(kSecond);
  // It then advances with the shared clock: one simulated second adds kSecond.
  EXPECT_EQ(get("/time")["t"], t + kSecond);
  EXPECT_EQ(call(Method::PUT, "/time", {{"t", "now"}}).status, 400);

  // Each key paired with the permission level the sensor reports after it is written. Each write
  // replaces the level of the one before.
  const std::pair<const char*, const char*> keys[] = {{"b-1234", "B"}, {"C9", "C"}, {"a", "A"}, {"zz-77", "D"}};
  for (const auto& [key, level] : keys) {
    ASSERT_EQ(call(Method::PUT, "/perm/settings", {{"rkey", key}}).status, 200);
    EXPECT_EQ(get("/perm")["permission"], level);
  }
  // The key route has no GET. Its 404 shows the key can only be written.
  EXPECT_EQ(call(Method::GET, "/perm/settings").status, 404) << "the key is write-only";
  // An empty key is refused.
  EXPECT_EQ(call(Method::PUT, "/perm/settings", {{"rkey", ""}}).status, 400);
}

TEST_F(SensorTest, FirmwareImageWrittenInChunksAndFlashedChangesTheVersion) {
  make();
  const std::size_t chunk = get("/fw/control")["max_chunk_size"];
  // Every chunk written below depends on this 144-byte limit.
  ASSERT_EQ(chunk, 144u);
  std::string text = "IMG1" + std::string("2.0.0") + '\0';
  // The image is 360 bytes: two full chunks and a half chunk, padded with 'f' after the version
  // text.
  text.resize(chunk * 5 / 2, 'f');
  const qfa::Bytes image(text.begin(), text.end());
  // Writes image bytes [ofs, ofs+len) to /fw/ofs/len as base64, and returns only the status.
  auto write = [&](std::size_t ofs, std::size_t len) {
    return call(Method::PUT, "/fw/" + std::to_string(ofs) + "/" + std::to_string(len),
                {{"d", qfa::base64_encode(qfa::ByteView(image).subspan(ofs, len))}})
        .status;
  };
  // Chunks are refused until the firmware area has been erased.
  EXPECT_EQ(write(0, chunk), 400) << "not erased";
  ASSERT_EQ(call(Method::PUT, "/fw/control", {{"state", "erasing"}}).status, 200);
  EXPECT_EQ(get("/fw/control")["state"], "erasing");
  // During the erase a chunk gets 503, which marks it as busy rather than invalid.
  EXPECT_EQ(write(0, chunk), 503);
  // 1.5 s is enough for the firmware erase to finish.
  run_for(1'500'000);
  EXPECT_EQ(get("/fw/control")["state"], "ready");
  // Chunks may arrive in any order.
  EXPECT_EQ(write(2 * chunk, chunk / 2), 200);
  EXPECT_EQ(write(0, chunk), 200);
  EXPECT_EQ(write(chunk, chunk), 200);
  // One byte longer than the chunk limit is refused.
  EXPECT_EQ(call(Method::PUT, "/fw/0/145", {{"d", qfa::base64_encode(qfa::Bytes(145, 0))}}).status, 400);
  // The declared length must match the decoded data: 10 declared with 9 sent is refused.
  EXPECT_EQ(call(Method::PUT, "/fw/0/10", {{"d", qfa::base64_encode(qfa::Bytes(9, 0))}}).status, 400);
  // Data that is not valid base64 is refused.
  EXPECT_EQ(call(Method::PUT, "/fw/0/10", {{"d", "!!"}}).status, 400);
  // A range that runs past the end of the firmware area is refused.
  EXPECT_EQ(call(Method::PUT, "/fw/524287/2", {{"d", "AAA="}}).status, 400) << "beyond the area";
  // Flashing runs the image checker, and the version it returns becomes the reported version.
  ASSERT_EQ(call(Method::PUT, "/fw/control", {{"state", "flash"}}).status, 200);
  EXPECT_EQ(get("/version")["version"], "2.0.0");
  EXPECT_EQ(get("/fw")["version"], "2.0.0");

  // A broken image is refused and changes nothing.
  ASSERT_EQ(call(Method::PUT, "/fw/control", {{"state", "erasing"}}).status, 200);
  run_for(1'500'000);
  // The first four bytes now read "IMG2", so check_test_image rejects the image.
  ASSERT_EQ(call(Method::PUT, "/fw/0/4", {{"d", qfa::base64_encode(qfa::to_bytes("IMG2"))}}).status, 200);
  sensor->take_log_lines();
  EXPECT_EQ(call(Method::PUT, "/fw/control", {{"state", "flash"}}).status, 400);
  EXPECT_EQ(get("/version")["version"], "2.0.0");
  // The refused flash leaves the version alone and logs a level 1 line.
  EXPECT_EQ(sensor->take_log_lines().back().level, 1);
}

TEST_F(SensorTest, BuiltInCheckFlashesOnlyIntactImagesForThisSensor) {
  make();
  // Clears the test checker, so flashing uses the sensor's own image check.
  sensor->set_image_checker({});
  // Erases, waits, writes 144-byte chunks and flashes. Returns 0 if the erase is refused, the
  // first failing chunk status, or the flash status.
  auto upload = [&](const qfa::Bytes& image) {
    if (call(Method::PUT, "/fw/control", {{"state", "erasing"}}).status != 200) return 0;
    run_for(1'500'000);
    for (std::size_t ofs = 0; ofs < image.size(); ofs += 144) {
      const auto len = std::min<std::size_t>(144, image.size() - ofs);
      const auto status = call(Method::PUT, "/fw/" + std::to_string(ofs) + "/" + std::to_string(len),
                               {{"d", qfa::base64_encode(qfa::ByteView(image).subspan(ofs, len))}})
                              .status;
      if (status != 200) return status;
    }
    return call(Method::PUT, "/fw/control", {{"state", "flash"}}).status;
  };
  const std::string model = get("/fw")["model"];
  // Builds a valid image and then flips one bit after the header, so only the content is damaged.
  auto corrupt = sim::make_image({model, "1.6.0", "", 4000});
  corrupt[sim::HEADER_SIZE + 10] ^= 1;
  // An image for another device id, another model, or with a damaged body is refused. An image for
  // this device id, or with no device id, is flashed.
  const std::pair<qfa::Bytes, int> cases[] = {
      {sim::make_image({model, "1.5.0", "OTHERDEVICE", 4000}), 400},
      {sim::make_image({"tavik", "1.5.0", "", 4000}), 400},
      {corrupt, 400},
      {sim::make_image({model, "1.5.0", sensor->device_id(), 4000}), 200},
      {sim::make_image({model, "1.6.0", "", 4000}), 200},
  };
  for (const auto& [image, status] : cases) {
    const auto before = get("/version")["version"];
    EXPECT_EQ(upload(image), status);
    if (status != 200) {
      // A refused upload keeps the version from before it.
      EXPECT_EQ(get("/version")["version"], before);
    }
  }
  // The last accepted image sets the final version.
  EXPECT_EQ(get("/version")["version"], "1.6.0");
}

TEST_F(SensorTest, HrScanFindsTheMonitorsInTheRoomAfterSomePolls) {
  for (auto profile : {FirmwareProfile::Current, FirmwareProfile::AntOnlyHr}) {
    make(profile);
    const bool ant_only = profile == FirmwareProfile::AntOnlyHr;
    // ANT-only firmware has one scan route instead of separate ANT and BLE routes.
    const std::string scan = ant_only ? "/hr/scan" : "/hr/ant/scan";
    ASSERT_EQ(call(Method::POST, scan).status, 200);
    int polls = 0;
    Json poll;
    // Polls while status is 3, with a cap of 100. The test expects the scan to end on the fourth
    // poll.
    do {
      poll = get(scan);
      ++polls;
    } while (poll["status"] == 3 && polls < 100);
    EXPECT_EQ(polls, 4);
    ASSERT_EQ(poll["num"], 2);
    std::set<int> ids;
    for (int i = 0; i < 2; ++i) {
      auto e = get(scan + "/" + std::to_string(i));
      // The two found monitors must have distinct extended ANT ids made from their device number
      // and transmission type.
      ids.insert(sim::HrMonitor{false, e["dev_number"], e["tx_type"], "", ""}.extended_ant_id());
    }
    EXPECT_EQ(ids.size(), 2u);
    // An index equal to the count is not found.
    EXPECT_EQ(call(Method::GET, scan + "/2").status, 404);
    if (ant_only) continue;

    ASSERT_EQ(call(Method::POST, "/hr/ble/scan").status, 200);
    polls = 0;
    do {
      poll = get("/hr/ble/scan");
      ++polls;
    } while (poll["scanning"] == true && polls < 100);
    EXPECT_EQ(polls, 4);
    ASSERT_EQ(poll["num"], 2);
    auto e = get("/hr/ble/scan/1");
    EXPECT_TRUE(std::regex_match(e["addr"].get<std::string>(), std::regex("[0-9A-F]{12}")));
    EXPECT_EQ(e["name"], "Chest strap");
  }
}

TEST_F(SensorTest, PairingListsAddRemoveAndClear) {
  make();
  // Replaces the fixture's sensor with one built on a default config whose room holds one BLE
  // strap. The test image checker and storage settings are not set on it.
  const sim::HrMonitor strap{true, 0, 0, "A0B1C2D3E4F5", "Strap"};
  sim::SensorConfig config;
  config.room_monitors = std::vector<sim::HrMonitor>{strap};
  sensor = std::make_unique<sim::SensorModel>(config, clock);
  EXPECT_FALSE(get("/cbta/data/curr").contains("bpm"));

  // A negative dev_number is accepted here, while 40000 is refused below.
  const Json ant = {{"cmd", 1}, {"dev_number", -25536}, {"tx_type", 1}, {"dev_type", 120}};
  ASSERT_EQ(call(Method::POST, "/hr/ant/pair", ant).status, 200);
  ASSERT_EQ(call(Method::POST, "/hr/ant/pair", ant).status, 200);
  EXPECT_EQ(get("/hr/ant/pair")["num"], 1) << "pairing twice keeps one entry";
  auto entry = get("/hr/ant/pair/0");
  // A removal repeats every field of the listed entry with cmd 2.
  Json remove = {{"cmd", 2}};
  for (const auto& [k, v] : entry.items()) remove[k] = v;
  ASSERT_EQ(call(Method::POST, "/hr/ant/pair", remove).status, 200);
  EXPECT_EQ(get("/hr/ant/pair")["num"], 0);
  EXPECT_EQ(call(Method::POST, "/hr/ant/pair", {{"cmd", 1}, {"dev_number", 40000}, {"tx_type", 1}}).status, 400);
  // Only cmd 1 and cmd 2 are used for single entries. cmd 3 is refused.
  EXPECT_EQ(call(Method::POST, "/hr/ant/pair", {{"cmd", 3}, {"dev_number", 1}, {"tx_type", 1}}).status, 400);
  // dev_type 11 is refused, while 120 is accepted.
  EXPECT_EQ(
      call(Method::POST, "/hr/ant/pair", {{"cmd", 1}, {"dev_number", 1}, {"tx_type", 1}, {"dev_type", 11}}).status,
      400);

  // The address is accepted in lower case and stored in upper case.
  ASSERT_EQ(call(Method::POST, "/hr/ble/pair", {{"cmd", 1}, {"addr", "a0b1c2d3e4f5"}, {"name", "Strap"}}).status, 200);
  EXPECT_EQ(get("/hr/ble/pair/0"), (Json{{"addr", "A0B1C2D3E4F5"}, {"name", "Strap"}}));
  // Heart rate appears in the current data only once a paired monitor is also in the room.
  EXPECT_TRUE(get("/cbta/data/curr").contains("bpm")) << "a paired monitor in the room gives heart rate";
  // An address with colons is refused. It must be twelve hex digits.
  EXPECT_EQ(call(Method::POST, "/hr/ble/pair", {{"cmd", 1}, {"addr", "12:34:56:78:9A:BC"}}).status, 400);
  // Seven more entries bring the list to eight, so the next one is refused.
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(call(Method::POST, "/hr/ble/pair", {{"cmd", 1}, {"addr", "00000000000" + std::to_string(i)}}).status,
              200);
  EXPECT_EQ(call(Method::POST, "/hr/ble/pair", {{"cmd", 1}, {"addr", "0000000000FF"}}).status, 400) << "list full";
  ASSERT_EQ(call(Method::POST, "/hr/ble/pair/clear").status, 200);
  EXPECT_EQ(get("/hr/ble/pair")["num"], 0);
  // Clearing the pair list also removes the heart rate.
  EXPECT_FALSE(get("/cbta/data/curr").contains("bpm"));
}

// Each profile must answer 404 on exactly its listed resources and 200 on the common ones.
TEST_F(SensorTest, EachProfileLacksExactlyItsResources) {
  // Resources that some firmware lacks, with the method used to probe them.
  const std::pair<Method, std::string> optional[] = {
      {Method::GET, "/device/settings"},    {Method::GET, "/fw/control"},  {Method::GET, "/cbta/data"},
      {Method::POST, "/mem/erase"},         {Method::GET, "/hr/ant/scan"}, {Method::GET, "/hr/ble/scan"},
      {Method::GET, "/hr/ant/pair"},        {Method::GET, "/hr/ble/pair"}, {Method::POST, "/hr/ant/pair/clear"},
      {Method::POST, "/hr/ble/pair/clear"}, {Method::GET, "/hr/scan"},     {Method::GET, "/hr/pair"},
      {Method::POST, "/hr/pair/clear"},
  };
  const std::set<std::string> ant_ble = {"/hr/ant/scan", "/hr/ble/scan",       "/hr/ant/pair",
                                         "/hr/ble/pair", "/hr/ant/pair/clear", "/hr/ble/pair/clear"};
  const std::set<std::string> ant_only = {"/hr/scan", "/hr/pair", "/hr/pair/clear"};
  // Takes a by value, so each case gets its own merged set.
  auto join = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::pair<FirmwareProfile, std::set<std::string>> cases[] = {
      {FirmwareProfile::Current, ant_only},
      {FirmwareProfile::NoDeviceSettings, join(ant_only, {"/device/settings"})},
      {FirmwareProfile::AntOnlyHr, ant_ble},
      {FirmwareProfile::AntOnlyHrNoClear, join(ant_ble, {"/hr/pair/clear"})},
      {FirmwareProfile::NoHr, join(ant_ble, ant_only)},
      {FirmwareProfile::Legacy, join(ant_ble, {"/hr/pair/clear", "/device/settings", "/cbta/data", "/mem/erase"})},
      {FirmwareProfile::NoBootloader, join(ant_only, {"/fw/control"})},
      {FirmwareProfile::Factory, ant_only},
  };
  for (const auto& [profile, missing] : cases) {
    make(profile);
    std::set<std::string> got;
    // A resource counts as missing only when the probe answers 404. Other refusals count as
    // present.
    for (const auto& [method, uri] : optional)
      if (call(method, uri).status == 404) got.insert(uri);
    EXPECT_EQ(got, missing) << "profile " << static_cast<int>(profile);
    for (auto uri : {"/version", "/fw", "/battery", "/perm", "/mem", "/info/settings", "/time", "/standby/settings",
                     "/user/settings", "/cbta/settings", "/cbtap0/settings", "/cbtap1/settings", "/cbta/data/curr"})
      EXPECT_EQ(call(Method::GET, uri).status, 200) << uri;
  }

  make(FirmwareProfile::NoBootloader);
  // Profile-specific values that the route probes cannot see.
  EXPECT_EQ(get("/fw")["info"], false);
  make(FirmwareProfile::Factory);
  EXPECT_EQ(get("/fw")["factory"], true);
  make(FirmwareProfile::Legacy);
  EXPECT_FALSE(get("/battery").contains("p"));
  EXPECT_EQ(get("/version")["version"], "0.3.12");
}

TEST_F(SensorTest, AdvertisingCarriesStateOccupancyAndLiveCoreTemperature) {
  auto& s = make(FirmwareProfile::Current, DeviceStatus::LOGGING);
  // The test expects six bytes for this sensor in LOGGING.
  auto m = s.manufacturer_data();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(qfa::to_hex(qfa::ByteView(m).subspan(0, 4)), "F6 0B 00 02");
  // Bytes 4 and 5 form a little-endian 16-bit value.
  const int beacon = m[4] | (m[5] << 8);
  const auto live = s.physiology().at(s.device_time_us());
  // The value is core temperature in thousandths of a degree. Its remainder modulo 5 carries the
  // quality, which the 0.006 tolerance allows for.
  EXPECT_NEAR(beacon / 1000.0, live.core_c, 0.006);
  EXPECT_EQ(beacon % 5, live.quality);
  s.set_bytestream_occupied(true);
  // Marking the byte stream as occupied changes byte 3.
  EXPECT_EQ(s.manufacturer_data()[3], 0x22);

  // Flags, manufacturer data, name; within one 31-byte advertisement.
  auto ad = s.advertising_data();
  EXPECT_LE(ad.size(), 31u);
  std::vector<std::pair<int, qfa::Bytes>> elements;
  // Each element is a length byte, then a type byte, then data. The length counts the type byte
  // and the data, so the next element starts length + 1 bytes further on.
  for (std::size_t i = 0; i < ad.size(); i += ad[i] + 1u)
    elements.push_back({ad[i + 1], qfa::Bytes(ad.begin() + i + 2, ad.begin() + i + 1 + ad[i])});
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].first, 0x01);
  EXPECT_EQ(elements[1], (std::pair<int, qfa::Bytes>{0xFF, s.manufacturer_data()}));
  EXPECT_EQ(elements[2].first, 0x09);
  EXPECT_EQ(qfa::to_string(elements[2].second), s.name());
  // The scan response is the same for every sensor with this profile and seed.
  EXPECT_EQ(qfa::to_hex(s.scan_response_data()), "11 07 21 E1 DA 14 B5 97 7C B0 47 43 1E 5B 00 21 00 00");

  // Legacy firmware: no manufacturer data, a status letter in the name.
  auto& legacy = make(FirmwareProfile::Legacy);
  // Legacy firmware shows its state as a letter in brackets after the name's two octets.
  EXPECT_TRUE(std::regex_match(legacy.name(), std::regex("NIMBA [0-9A-F]{2}:[0-9A-F]{2} \\[r\\]")));
  ASSERT_EQ(set_state(DeviceStatus::LOGGING), 200);
  // substr(12) skips "NIMBA XX:XX " to reach the bracketed letter.
  EXPECT_EQ(legacy.name().substr(12), "[m]");
  auto legacy_ad = legacy.advertising_data();
  // The legacy advertisement ends with the full name, starting 5 bytes in.
  EXPECT_EQ(std::string(legacy_ad.begin() + 5, legacy_ad.end()), legacy.name());
}

TEST_F(SensorTest, LogLinesBecomeLogPackets) {
  // Expected bytes for a level 1 line at 5.5 s with the text "hi".
  EXPECT_EQ(qfa::to_hex(sim::encode_log_packet({1, 5'500'000, "hi"})),
            "10 00 50 01 00 00 00 00 05 00 00 00 80 68 69 00");
  auto long_line = sim::encode_log_packet({16, 0, std::string(500, 'x')});
  // A 500-character line is cut so that the packet is 214 bytes.
  EXPECT_EQ(long_line.size(), 214u);
  // The first two bytes, little-endian, hold the packet's own length.
  EXPECT_EQ(qfa::read_u16le(long_line, 0), long_line.size());

  make();
  sensor->take_log_lines();
  ASSERT_EQ(set_state(DeviceStatus::LOGGING), 200);
  auto lines = sensor->take_log_lines();
  ASSERT_FALSE(lines.empty());
  // A state change logs its message with the device time at which it happened.
  EXPECT_EQ(lines.back().message, "state READY -> LOGGING");
  EXPECT_EQ(lines.back().time_us, sensor->device_time_us());
  // take_log_lines empties the queue, so a second call returns nothing.
  EXPECT_TRUE(sensor->take_log_lines().empty());
}

TEST_F(SensorTest, CurrentDataFollowsTheStorageFormat) {
  for (auto profile : {FirmwareProfile::Current, FirmwareProfile::Legacy}) {
    make(profile);
    auto curr = get("/cbta/data/curr");
    const auto live = sensor->physiology().at(sensor->device_time_us());
    double skin = curr["skin"].get<double>();
    // Legacy firmware uses storage format 0. The test expects the unsigned thousandths to arrive
    // as a negative signed value.
    if (profile == FirmwareProfile::Legacy) {
      // Format 0: unsigned m°C that arrives as a signed number.
      EXPECT_LT(skin, 0);
      // Adding 65536 undoes that wrap before the scaling.
      skin = (skin + 65536) / 1000;
    } else {
      // Current firmware uses format 1: skin temperature in hundredths of a degree.
      skin /= 100;  // format 1: signed c°C
    }
    EXPECT_NEAR(skin, live.skin_c, 0.01);
    // cbt arrives the same way in both formats and is unwrapped like format 0 skin.
    EXPECT_NEAR((curr["cbt"].get<double>() + 65536) / 1000, live.core_c, 0.001);
  }
}

}  // namespace
