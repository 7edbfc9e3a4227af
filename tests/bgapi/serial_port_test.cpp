/*
 * Tests the serial helpers on a pseudo-terminal pair whose master side plays the device.
 * open_exclusive refuses a second open until the first is closed and names the path when it fails.
 * write_all and read_some_for carry bytes both ways, and a read throws once the device side is
 * gone.
 */
#include "bgapi/serial_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

namespace {

// A pseudo-terminal pair: the master side plays the device.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::ptsname(master);
  }
  // Closing the master hangs up the slave, which the last test uses as a pulled dongle.
  ~Pty() { ::close(master); }
};

}  // namespace

TEST(SerialPort, ExclusiveOpenRefusesSecondOpenAndCarriesBytes) {
  Pty pty;
  asio::io_context io;
  asio::serial_port first(io), second(io);
  bgapi::open_exclusive(first, pty.slave);
  EXPECT_THROW(bgapi::open_exclusive(second, pty.slave), std::system_error);

  const std::array<std::uint8_t, 3> out{1, 2, 3};
  bgapi::write_all(first, out);
  std::array<std::uint8_t, 8> got{};
  ASSERT_EQ(::read(pty.master, got.data(), got.size()), 3);
  EXPECT_EQ(got[2], 3);

  ASSERT_EQ(::write(pty.master, "xy", 2), 2);
  std::array<std::uint8_t, 8> in{};
  // Returns the count that arrived within the timeout: 2 here, then 0 when nothing comes in 10 ms.
  EXPECT_EQ(bgapi::read_some_for(first, in, std::chrono::milliseconds(1000)), 2u);
  EXPECT_EQ(bgapi::read_some_for(first, in, std::chrono::milliseconds(10)), 0u);

  first.close();
  EXPECT_NO_THROW(bgapi::open_exclusive(second, pty.slave));  // free again once closed
}

TEST(SerialPort, MissingPortNamesThePath) {
  asio::io_context io;
  asio::serial_port port(io);
  try {
    bgapi::open_exclusive(port, "/dev/does-not-exist-velmora");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/does-not-exist-velmora"), std::string::npos);
  }
}

TEST(SerialPort, ClosedDeviceSideIsReportedAsBroken) {
  auto pty = std::make_unique<Pty>();
  asio::io_context io;
  asio::serial_port port(io);
  bgapi::open_exclusive(port, pty->slave);
  pty.reset();  // the device side goes away: a pulled dongle
  std::array<std::uint8_t, 8> in{};
  // A hung-up slave must raise an error rather than look like an empty read.
  EXPECT_THROW(bgapi::read_some_for(port, in, std::chrono::milliseconds(1000)), std::system_error);
}
