/*
 * Tests the BLE helper layer without any dongle: address and UUID conversion between text and
 * bytes, the error class hierarchy, device identity by address, the RawBleDeviceManager's scan,
 * connect, retry and close flow, and the peripheral characteristic model. FakeDevice records each
 * call as a text line and runs hooks the test sets, so a test can make connect, discovery or
 * disconnect throw at a chosen attempt. FakeClient serves a fixed room of fake devices and records
 * the arguments of every scan. Tests then check the recorded call sequences and client start and
 * close counts, and LogCapture collects log lines so messages and their counts can be checked too.
 */
#include "firmware_api/ble/ble.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

// ---- Conversions ----

TEST(BleAddress, BytesAndTextConvertBothWays) {
  // The bytes are stored least significant first, while the text form puts the most significant
  // byte first, so 0xC6 leads the text.
  const qfa::Bytes bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
  struct Case {
    std::optional<qfa::BleAddressType> type;
    std::string text;
  };
  // RANDOM_STATIC and an unknown type both give the bare text; only PUBLIC appends "P". Parsing
  // ignores that suffix, so all three texts give back the same six bytes.
  for (const auto& c : std::vector<Case>{{qfa::BleAddressType::RANDOM_STATIC, "C6:55:44:33:22:11"},
                                         {std::nullopt, "C6:55:44:33:22:11"},
                                         {qfa::BleAddressType::PUBLIC, "C6:55:44:33:22:11P"}}) {
    EXPECT_EQ(qfa::ble_bytes_address_to_string(bytes, c.type), c.text);
    EXPECT_EQ(qfa::ble_string_to_bytes_address(c.text), bytes) << c.text;
  }
  // Each field may have one or two hex digits in either case, so "b" parses to 0x0B and "0C" to
  // 0x0C.
  EXPECT_EQ(qfa::ble_string_to_bytes_address("0a:b:0C:d:E:f"), (qfa::Bytes{0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(BleAddress, MalformedTextIsRefused) {
  // The refused forms are empty text, five or seven fields, a non-hex digit, an empty field, a
  // three-digit field and a lone suffix; each error quotes the input verbatim.
  for (std::string_view bad : {"", "C6:55:44:33:22", "C6:55:44:33:22:11:00", "C6:55:44:33:22:1G", "C6:55::33:22:11",
                               "C6:55:44:33:22:100", "P"}) {
    try {
      qfa::ble_string_to_bytes_address(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid BLE address '" + std::string(bad) + "'");
    }
  }
}

TEST(BleAddress, TypeIsDetectedFromTheText) {
  using T = qfa::BleAddressType;
  // Per the Bluetooth address rules, the top two bits of the first text byte pick the random type:
  // 11 is static (C6, F6), 01 is resolvable (46) and 00 is non-resolvable (06). The value 10 (86)
  // is no random type and gives nullopt, while a trailing P gives PUBLIC whatever the bits are.
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"C6:55:44:33:22:11", T::RANDOM_STATIC},
      {"46:55:44:33:22:11", T::RANDOM_PRIVATE_RESOLVABLE},
      {"06:55:44:33:22:11", T::RANDOM_PRIVATE_NON_RESOLVABLE},
      {"86:55:44:33:22:11", std::nullopt},
      {"86:55:44:33:22:11P", T::PUBLIC},
      {"06:55:44:33:22:11P", T::PUBLIC},
      {"f6:55:44:33:22:11", T::RANDOM_STATIC},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(qfa::ble_string_detect_address_type(text), type) << text;
  // A non-hex first digit throws instead of returning nullopt.
  EXPECT_THROW(qfa::ble_string_detect_address_type("x6:55:44:33:22:11"), qfa::ValueError);
}

TEST(BleUuid, ShortenKeepsOnlyBaseUuidValuesShort) {
  // Only a UUID on the Bluetooth base UUID is shortened: when its upper 16 bits are zero it
  // becomes four digits, otherwise eight. Any other 128-bit UUID is only uppercased, and a short
  // input stays short but is uppercased.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00002901-0000-1000-8000-00805f9b34fb", "2901"},
      {"000029a1-0000-1000-8000-00805f9b34fB", "29A1"},
      {"300029a1-0000-1000-8000-00805f9b34fB", "300029A1"},
      {"300029a1", "300029A1"},
      {"00004200-F366-40B2-AC37-70CCE0AA83B1", "00004200-F366-40B2-AC37-70CCE0AA83B1"},
      {"00004200-f366-40b2-ac37-70cce0aa83b1", "00004200-F366-40B2-AC37-70CCE0AA83B1"},
      {"2902", "2902"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qfa::ble_uuid_shorten(in), out) << in;
}

TEST(BleUuid, CanonicalExpandsShortFormsAndRefusesOtherLengths) {
  // Four digits are zero-padded to eight and the lowercase base suffix is appended. Input case is
  // kept, a full 128-bit text passes through unchanged, and any other length such as five digits
  // throws.
  EXPECT_EQ(qfa::ble_uuid_canonical("2902"), "00002902-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(qfa::ble_uuid_canonical("29Ab"), "000029Ab-0000-1000-8000-00805f9b34fb");  // input case kept
  EXPECT_EQ(qfa::ble_uuid_canonical("300029A1"), "300029A1-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(qfa::ble_uuid_canonical("00004200-F366-40B2-AC37-70CCE0AA83B1"), "00004200-F366-40B2-AC37-70CCE0AA83B1");
  try {
    qfa::ble_uuid_canonical("12345");
    ADD_FAILURE() << "accepted a 5-digit UUID";
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid UUID string '12345'");
  }
}

TEST(BleUuid, BytesGiveTheTextForm) {
  auto base_with = [](std::initializer_list<std::uint8_t> high) {
    // Base UUID least significant byte first, value bytes in positions 12..15.
    qfa::Bytes b{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};
    b.insert(b.end(), high);
    return b;
  };
  // Two- and four-byte values are little-endian, so {0x02, 0x29} reads as 2902. Four bytes always
  // give eight digits even when the upper half is zero, and sixteen bytes on the base UUID shorten
  // the same way ble_uuid_shorten does.
  const std::vector<std::pair<qfa::Bytes, std::string>> cases = {
      {{0x02, 0x29}, "2902"},
      {{0x00, 0x00}, "0000"},
      {{0xA1, 0x29, 0x00, 0x30}, "300029A1"},
      {{0xA1, 0x29, 0x00, 0x00}, "000029A1"},  // 4 bytes are not shortened to 4 digits
      {base_with({0x01, 0x29, 0x00, 0x00}), "2901"},
      {base_with({0xA1, 0x29, 0x00, 0x30}), "300029A1"},
      {{0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC, 0xB2, 0x40, 0x66, 0xF3, 0x00, 0x42, 0x00, 0x00},
       "00004200-F366-40B2-AC37-70CCE0AA83B1"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(qfa::ble_bytes_uuid_to_string(bytes), text) << text;
  // Only lengths 2, 4 and 16 are valid; every other length throws the same fixed message.
  for (std::size_t bad : {0u, 1u, 3u, 8u, 17u}) {
    try {
      qfa::ble_bytes_uuid_to_string(qfa::Bytes(bad, 0));
      ADD_FAILURE() << "accepted " << bad << " bytes";
    } catch (const qfa::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid BLE UUID");
    }
  }
}

TEST(BleErrors, TimeoutAndConnectErrorsAreAlsoValueErrors) {
  // Throws the same exception three times and catches it by a different base each time, recording
  // what each catch saw. A missing first entry therefore means the exception is not a ValueError.
  // The last try has no catch-all, so an exception that is not an Error would escape and fail the
  // test.
  auto kind_of = [](std::function<void()> raise) -> std::vector<std::string> {
    std::vector<std::string> caught;
    try {
      raise();
    } catch (const qfa::ValueError& e) {
      caught.push_back(std::string(e.kind()));
    } catch (...) {
    }
    try {
      raise();
    } catch (const qfa::BleError& e) {
      caught.push_back("BleError:" + std::string(e.what()));
    } catch (...) {
    }
    try {
      raise();
    } catch (const qfa::Error&) {
      caught.push_back("Error");
    }
    return caught;
  };
  EXPECT_EQ(kind_of([] { throw qfa::BleTimeoutError("t"); }),
            (std::vector<std::string>{"BleTimeoutError", "BleError:t", "Error"}));
  EXPECT_EQ(kind_of([] { throw qfa::BleConnectError("c"); }),
            (std::vector<std::string>{"BleConnectError", "BleError:c", "Error"}));
  // NotSupportedError derives from BleError but not from ValueError, so no kind entry is recorded
  // for it.
  EXPECT_EQ(kind_of([] { throw qfa::NotSupportedError("n"); }), (std::vector<std::string>{"BleError:n", "Error"}));
}

// ---- Fakes ----

// A device whose connection behaviour the test scripts.
class FakeDevice : public qfa::BleDevice {
 public:
  // The name is optional, so the same address can appear with and without a name, as records from
  // different scans would.
  FakeDevice(std::string address, std::optional<std::string> name = std::nullopt)
      : address_(std::move(address)), name_(std::move(name)) {}

  std::function<void()> on_connect = [] {};
  std::function<void()> on_discover = [] {};
  std::function<void()> on_disconnect = [] {};
  std::vector<std::string> calls;

  // The call is recorded before the hook runs, and connected_ is set only after it, so a throwing
  // hook counts as an attempt and leaves the device unconnected. std::to_string prints doubles
  // with six decimals, giving "connect 0.250000 0".
  BleDevice& connect(double timeout_s, int retry_count, InitFn) override {
    calls.push_back("connect " + std::to_string(timeout_s) + " " + std::to_string(retry_count));
    on_connect();
    connected_ = true;
    return *this;
  }
  // connected_ is cleared before the hook, so a hook that throws still leaves the device
  // disconnected.
  BleDevice& disconnect() override {
    calls.push_back("disconnect");
    connected_ = false;
    on_disconnect();
    return *this;
  }
  void discover_all(double timeout_s) override {
    calls.push_back("discover " + std::to_string(timeout_s));
    on_discover();
  }
  qfa::BleValueHandle lookup_char_value_handle(const std::string&, const std::optional<std::string>&) override {
    throw qfa::LookupError("no characteristics in a fake");
  }
  bool is_connected() const override { return connected_; }
  void subscribe(qfa::BleValueHandle, ValueHandler, bool, bool) override {}
  void create_bond(double) override {}
  qfa::Bytes read(qfa::BleValueHandle) override { return {}; }
  void write(qfa::BleValueHandle, qfa::ByteView) override {}
  void write_no_response(qfa::BleValueHandle, qfa::ByteView) override {}
  std::string address() const override { return address_; }
  std::optional<std::string> name() const override { return name_; }
  std::set<std::string> ad_services() const override { return {}; }

  // Counts recorded calls by prefix; "disconnect" also matches every disconnect line, since each
  // one starts with it.
  int count(std::string_view prefix) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); }));
  }

 private:
  std::string address_;
  std::optional<std::string> name_;
  bool connected_ = false;
};

// A central with a fixed room of devices.
class FakeClient : public qfa::BleClient {
 public:
  std::vector<std::shared_ptr<FakeDevice>> room;
  int starts = 0;
  int closes = 0;
  struct Scan {
    std::optional<std::string> service_uuid;
    bool address_given;
    std::optional<std::string> address;
    std::optional<double> timeout_s;
  };
  std::vector<Scan> scans;

  BleClient& start() override {
    ++starts;
    return *this;
  }
  BleClient& close() override {
    ++closes;
    return *this;
  }
  qfa::BleScanResult scan_devices(std::optional<std::string> service_uuid, qfa::Maybe<std::string> device_address,
                                  std::optional<double> timeout_s) override {
    // Maybe keeps an explicitly passed nullopt apart from an omitted argument; address_given
    // records which of the two the caller used.
    scans.push_back({service_uuid, device_address.is_set(), device_address.value_or_default(std::nullopt), timeout_s});
    qfa::BleScanResult result;
    // Every room device lands in service_matches, but devices is narrowed by address only when an
    // address value was passed.
    for (const auto& d : room) {
      result.service_matches.insert(d);
      if (!device_address.has_value() || d->address() == device_address.value()) result.devices.insert(d);
    }
    return result;
  }
  // Returns the room's device with that exact address text, or creates one, adds it to the room
  // and returns it, so repeated lookups give the same object.
  qfa::BleDevicePtr device_from_address(const std::string& address, std::optional<qfa::BleAddressType>) override {
    for (const auto& d : room) {
      if (d->address() == address) return d;
    }
    auto d = std::make_shared<FakeDevice>(address);
    room.push_back(d);
    return d;
  }
};

// Identity, ordering and hashing use the address alone: a1 and a2 collapse into one set entry
// whatever their names. "06:..." sorts before "C6:..." and so comes first. The text form shows the
// name in quotes only when one is known.
TEST(BleDevice, SameAddressIsTheSameDeviceInSetsAndTextFormShowsTheName) {
  auto a1 = std::make_shared<FakeDevice>("C6:55:44:33:22:11", "Nimba");
  auto a2 = std::make_shared<FakeDevice>("C6:55:44:33:22:11");  // from another scan, without name
  auto b = std::make_shared<FakeDevice>("06:55:44:33:22:11");
  qfa::BleDeviceSet ordered{a1, a2, b};
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ((*ordered.begin())->address(), "06:55:44:33:22:11");
  std::unordered_set<qfa::BleDevicePtr, qfa::BleDeviceHash, qfa::BleDeviceEqual> hashed{a1, a2, b};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_TRUE(*a1 == *a2);
  EXPECT_TRUE(*b < *a1);
  EXPECT_EQ(std::hash<qfa::BleDevice>{}(*a1), std::hash<qfa::BleDevice>{}(*a2));
  EXPECT_EQ(a1->to_string(), "BLE device \"Nimba\" [C6:55:44:33:22:11]");
  EXPECT_EQ(a2->to_string(), "BLE device [C6:55:44:33:22:11]");
}

// ---- RawBleDeviceManager ----

constexpr const char* kAddr = "C6:55:44:33:22:11";

// With retries set to 3, the manager makes four attempts, each with a retry count of 0 passed to
// the device, so the manager does all the retrying. "Connection failed" is logged for the first
// three attempts only, and the fourth attempt's error is rethrown. The managed client is started
// once and closed once, and afterwards device() refuses.
TEST(RawBleDeviceManager, DeviceThatNeverAnswersGetsRetriesPlusOneAttemptsAndTheLastErrorIsRaised) {
  velmora::test::LogCapture log;
  auto client = std::make_shared<FakeClient>();
  auto device = std::make_shared<FakeDevice>(kAddr, "Nimba");
  client->room.push_back(device);
  int attempt = 0;
  device->on_connect = [&] { throw qfa::BleTimeoutError("attempt " + std::to_string(++attempt)); };

  qfa::RawBleDeviceManager manager(client, true, kAddr, std::nullopt, 0.25, 3);
  try {
    manager.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const qfa::BleTimeoutError& e) {
    EXPECT_STREQ(e.what(), "attempt 4");
  }
  EXPECT_EQ(device->count("connect 0.250000 0"), 4);
  EXPECT_EQ(log.count("Connection failed"), 3u);
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"connecting to device \"Nimba\" [C6:55:44:33:22:11]"});
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(client->closes, 1);  // the managed client is closed on failure
  try {
    manager.device();
    ADD_FAILURE() << "device() after failed start";
  } catch (const qfa::BleError& e) {
    EXPECT_STREQ(e.what(), "device not connected!");
  }
}

// With default timeouts of 3 s for connect and 10 s for discovery, an IOError during discovery
// leads to a disconnect and another attempt. A ValueError on the second discovery still
// disconnects but is rethrown at once without further attempts, so only one failure is logged. The
// unmanaged client is never closed.
TEST(RawBleDeviceManager, FailedDiscoveryDisconnectsBeforeTheNextAttemptAndOtherKindsEndAtOnce) {
  velmora::test::LogCapture log;
  auto client = std::make_shared<FakeClient>();
  auto device = std::make_shared<FakeDevice>(kAddr);
  client->room.push_back(device);
  int discoveries = 0;
  device->on_discover = [&] {
    if (++discoveries == 1) throw qfa::IOError("link dropped");
    throw qfa::ValueError("corrupt database");
  };
  qfa::RawBleDeviceManager manager(client, false, kAddr);
  EXPECT_THROW(manager.start(), qfa::ValueError);
  EXPECT_EQ(device->calls, (std::vector<std::string>{"connect 3.000000 0", "discover 10.000000", "disconnect",
                                                     "connect 3.000000 0", "discover 10.000000", "disconnect"}));
  EXPECT_EQ(log.count("Connection failed"), 1u);
  EXPECT_EQ(client->closes, 0);  // not managed: left to its owner
}

// Without an address filter, two found devices are refused. Both are logged in address order, with
// "<unknown>" for the nameless one. The scan receives an explicitly empty address and the
// manager's timeout, and the managed client is closed.
TEST(RawBleDeviceManager, SeveralCandidatesAreListedInAddressOrderAndRefused) {
  velmora::test::LogCapture log;
  auto client = std::make_shared<FakeClient>();
  client->room.push_back(std::make_shared<FakeDevice>("C6:55:44:33:22:11", "second"));
  client->room.push_back(std::make_shared<FakeDevice>("06:AA:44:33:22:11"));
  qfa::RawBleDeviceManager manager(client, true, std::nullopt, std::nullopt, 0.5);
  try {
    manager.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "multiple suitable devices found! please restrict the selection by specifying an address.");
  }
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"found multiple devices: (2 total)", "device <unknown> [06:AA:44:33:22:11]",
                                      "device second [C6:55:44:33:22:11]"}));
  ASSERT_EQ(client->scans.size(), 1u);
  EXPECT_FALSE(client->scans[0].service_uuid);
  EXPECT_TRUE(client->scans[0].address_given);  // an explicit "no address filter"
  EXPECT_FALSE(client->scans[0].address);
  EXPECT_EQ(client->scans[0].timeout_s, 0.5);
  EXPECT_EQ(client->closes, 1);
}

TEST(RawBleDeviceManager, EmptyRoomFailsAndClosesTheManagedClient) {
  auto client = std::make_shared<FakeClient>();
  // Default arguments with an empty room give the "no suitable devices" error, and the managed
  // client is still closed.
  qfa::RawBleDeviceManager manager(client, true);
  try {
    manager.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const qfa::BleConnectError& e) {
    EXPECT_STREQ(e.what(), "no suitable devices found!");
  }
  EXPECT_EQ(client->closes, 1);
}

TEST(RawBleDeviceManager, ScopedUseConnectsThenDisconnectsAndClosesEvenWhenDisconnectFails) {
  auto client = std::make_shared<FakeClient>();
  auto device = std::make_shared<FakeDevice>(kAddr);
  client->room.push_back(device);
  {
    // enter() returns the connected device. Leaving the scope disconnects it and closes the
    // managed client.
    qfa::RawBleDeviceManager manager(client, true, kAddr);
    auto connected = manager.enter();
    EXPECT_EQ(connected, device);
    EXPECT_TRUE(device->is_connected());
    EXPECT_EQ(client->starts, 1);
    EXPECT_EQ(client->closes, 0);
  }
  EXPECT_FALSE(device->is_connected());
  EXPECT_EQ(client->closes, 1);

  // A disconnect that throws propagates out of close(), yet the client is closed and the device is
  // forgotten. A second close() therefore calls disconnect no more, leaving two disconnects in
  // total: one from the scope and one from the failed close.
  device->on_disconnect = [] { throw qfa::IOError("port gone"); };
  qfa::RawBleDeviceManager manager(client, true, kAddr);
  manager.start();
  EXPECT_THROW(manager.close(), qfa::IOError);
  EXPECT_EQ(client->closes, 2);
  EXPECT_THROW(manager.device(), qfa::BleError);
  manager.close();  // nothing left to disconnect
  EXPECT_EQ(device->count("disconnect"), 2);
}

TEST(RawBleDeviceManager, ScanFillsInTheManagersAddressAndTimeoutOnlyWhenNotGiven) {
  auto client = std::make_shared<FakeClient>();
  qfa::RawBleDeviceManager manager(client, false, kAddr, std::nullopt, 1.5);
  // Without arguments, the manager's own address and 1.5 s timeout are filled in. An explicit
  // nullopt address overrides the manager's address, and an explicit timeout overrides its
  // timeout.
  manager.scan_devices();
  manager.scan_devices("2100", std::nullopt, 7.0);
  manager.scan_devices(std::nullopt, std::string("06:55:44:33:22:11"));
  ASSERT_EQ(client->scans.size(), 3u);
  EXPECT_EQ(client->scans[0].address, kAddr);
  EXPECT_EQ(client->scans[0].timeout_s, 1.5);
  EXPECT_FALSE(client->scans[1].address);
  EXPECT_EQ(client->scans[1].service_uuid, "2100");
  EXPECT_EQ(client->scans[1].timeout_s, 7.0);
  EXPECT_EQ(client->scans[2].address, "06:55:44:33:22:11");
}

// ---- Peripheral model ----

TEST(BlePeripheralCharacteristic, DefaultsRefuseReadAndWriteAndTrackTheSubscription) {
  using P = qfa::BlePeripheral;
  // Without handlers, read and write throw NotSupportedError. send_notification returns
  // NOT_SUBSCRIBED until on_notify(true, sender) installs a sender, then returns whatever that
  // sender returns. on_notify(false, ...) restores NOT_SUBSCRIBED without calling the sender,
  // which is why "c" never arrives.
  P::Characteristic plain("2100", "out", {P::CharProp::NOTIFY});
  try {
    plain.on_write(qfa::to_bytes("x"));
    ADD_FAILURE();
  } catch (const qfa::NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "write not implemented");
  }
  try {
    plain.on_read();
    ADD_FAILURE();
  } catch (const qfa::NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "read not implemented");
  }
  EXPECT_EQ(plain.send_notification(qfa::to_bytes("a")), P::NotifyResult::NOT_SUBSCRIBED);
  std::vector<std::string> sent;
  plain.on_notify(true, [&](qfa::ByteView v) {
    sent.push_back(qfa::to_string(v));
    return sent.size() == 1 ? P::NotifyResult::OK : P::NotifyResult::NO_BUFFER;
  });
  EXPECT_EQ(plain.send_notification(qfa::to_bytes("a")), P::NotifyResult::OK);
  EXPECT_EQ(plain.send_notification(qfa::to_bytes("b")), P::NotifyResult::NO_BUFFER);
  plain.on_notify(false, {});
  EXPECT_EQ(plain.send_notification(qfa::to_bytes("c")), P::NotifyResult::NOT_SUBSCRIBED);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));

  std::string written;
  // Custom handlers receive the characteristic itself along with the value, so read and write are
  // served by the lambdas instead of throwing.
  P::Characteristic custom(
      "2101", std::nullopt, {P::CharProp::WRITE, P::CharProp::READ},
      [&](P::Characteristic&, qfa::ByteView v) { written = qfa::to_string(v); },
      [](P::Characteristic&) { return qfa::to_bytes("value"); });
  custom.on_write(qfa::to_bytes("in"));
  EXPECT_EQ(written, "in");
  EXPECT_EQ(custom.on_read(), qfa::to_bytes("value"));

  // A service built from a UUID alone is primary and has no characteristics.
  P::Service service("00004200-F366-40B2-AC37-70CCE0AA83B1");
  EXPECT_TRUE(service.primary());
  EXPECT_TRUE(service.characteristics().empty());
}

TEST(BlePeripheralCharacteristic, EnumerationTextsRoundTrip) {
  using P = qfa::BlePeripheral;
  // The texts are lowercase and hyphenated, and parsing is case-sensitive: "Read" is refused.
  const std::vector<std::pair<P::CharProp, std::string>> props = {
      {P::CharProp::READ, "read"},
      {P::CharProp::WRITE_WITHOUT_RESPONSE, "write-without-response"},
      {P::CharProp::WRITE, "write"},
      {P::CharProp::NOTIFY, "notify"},
      {P::CharProp::INDICATE, "indicate"}};
  for (const auto& [p, text] : props) {
    EXPECT_EQ(qfa::to_string(p), text);
    EXPECT_EQ(qfa::char_prop_from_string(text), p);
  }
  for (auto r : {P::NotifyResult::OK, P::NotifyResult::NO_BUFFER, P::NotifyResult::NOT_SUBSCRIBED}) {
    EXPECT_EQ(qfa::notify_result_from_string(qfa::to_string(r)), r);
  }
  EXPECT_EQ(qfa::to_string(P::NotifyResult::NOT_SUBSCRIBED), "not-subscribed");
  EXPECT_THROW(qfa::char_prop_from_string("Read"), qfa::ValueError);
}

}  // namespace
