// Recognising BLED112 dongles among the platform's serial ports: the USB ids
// of the dongle, the listing of serial ports, and the extra ports (emulated
// dongles) named in `VELMORA_BLED112_PORTS`.
//
// Threads: free functions without shared state; any thread. The listing asks
// the platform afresh on each call. Ownership: results are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_firmware_api {

inline constexpr std::uint16_t BLED112_USB_VENDOR_ID = 0x2458;
inline constexpr std::uint16_t BLED112_USB_PRODUCT_ID = 0x0001;
// Extra ports that count as dongles (emulated ones), separated by ':' or ','.
inline constexpr std::string_view BLED112_PORTS_ENV = "VELMORA_BLED112_PORTS";

struct SerialPortListing {
  std::string name;
  // Absent for ports that are not USB devices.
  std::optional<std::uint16_t> usb_vendor_id;
  std::optional<std::uint16_t> usb_product_id;
};

// The platform's serial ports, in the order it lists them.
std::vector<SerialPortListing> list_serial_ports();
// The BLED112 dongles among `ports` (in their order), followed by the ports
// named in `extra_ports` (a ':' or ',' separated list; empty parts and
// repeats are skipped).
std::vector<std::string> select_bled112_ports(const std::vector<SerialPortListing>& ports,
                                              std::string_view extra_ports = {});
// Lists the dongle ports afresh on every call: `enumerate_bled112_adapters`,
// or a fixed list in tests.
using PortLister = std::function<std::vector<std::string>()>;

// Port names of every BLED112 dongle plugged in, plus `VELMORA_BLED112_PORTS`.
// Asked afresh each time; empty when there is none.
std::vector<std::string> enumerate_bled112_adapters();

}  // namespace quarnel_firmware_api
