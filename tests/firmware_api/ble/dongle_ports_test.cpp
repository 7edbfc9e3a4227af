// Recognising BLED112 dongles among listed serial ports and the extra ports
// named in the setting.
#include "firmware_api/ble/dongle_ports.hpp"

#include <gtest/gtest.h>

namespace {

namespace qfa = quarnel_firmware_api;

TEST(DongleRecognition, KeepsOnlyBled112UsbIdsThenTheListedPorts) {
  const std::vector<qfa::SerialPortListing> ports{
      {"/dev/ttyS0", std::nullopt, std::nullopt},  // not USB
      {"/dev/ttyACM0", 0x2458, 0x0001},            // a dongle
      {"/dev/ttyACM1", 0x2458, 0x0002},            // same maker, other product
      {"/dev/ttyUSB0", 0x0403, 0x0001},            // other maker
      {"/dev/ttyACM2", 0x2458, 0x0001},
  };
  EXPECT_EQ(qfa::select_bled112_ports(ports), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM2"}));
  EXPECT_EQ(qfa::select_bled112_ports(ports, "/dev/pts/7,/dev/pts/8: /dev/ttyACM0::"),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM2", "/dev/pts/7", "/dev/pts/8"}));
  EXPECT_TRUE(qfa::select_bled112_ports({}, "").empty());
}

}  // namespace
