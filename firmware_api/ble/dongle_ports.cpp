/*
 * Finds the serial ports that belong to USB dongles. `list_serial_ports` asks libserialport for
 * every port along with its USB vendor and product ids. `select_bled112_ports` keeps the ports
 * whose ids match the dongle and then appends the names from a ':' or ',' separated list.
 * `enumerate_bled112_adapters` feeds that selection the list read from the environment variable.
 */
#include "firmware_api/ble/dongle_ports.hpp"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quarnel_firmware_api {

std::vector<SerialPortListing> list_serial_ports() {
  std::vector<SerialPortListing> out;
  sp_port** ports = nullptr;
  // When listing fails, the result is an empty vector, the same as having no ports.
  if (sp_list_ports(&ports) != SP_OK) return out;
  for (sp_port** p = ports; *p; ++p) {
    SerialPortListing listing;
    const char* name = sp_get_port_name(*p);
    if (!name) continue;
    listing.name = name;
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0;
      int pid = 0;
      // The ids stay unset for non-USB ports and when they cannot be read, so such ports never
      // match the dongle's ids.
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        listing.usb_vendor_id = static_cast<std::uint16_t>(vid);
        listing.usb_product_id = static_cast<std::uint16_t>(pid);
      }
    }
    out.push_back(std::move(listing));
  }
  sp_free_port_list(ports);
  return out;
}

std::vector<std::string> select_bled112_ports(const std::vector<SerialPortListing>& ports,
                                              std::string_view extra_ports) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const auto& port : ports) {
    if (port.usb_vendor_id == BLED112_USB_VENDOR_ID && port.usb_product_id == BLED112_USB_PRODUCT_ID) add(port.name);
  }
  std::size_t start = 0;
  // The loop runs one step past the last separator so the final part is read. For "a, b," the
  // parts are "a", " b" trimmed to "b", and an empty part that `add` skips; `start` then passes
  // the size and the loop ends.
  while (start <= extra_ports.size()) {
    auto end = extra_ports.find_first_of(":,", start);
    if (end == std::string_view::npos) end = extra_ports.size();
    auto part = extra_ports.substr(start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    add(std::string(part));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> enumerate_bled112_adapters() {
  const char* extra = std::getenv(std::string(BLED112_PORTS_ENV).c_str());
  return select_bled112_ports(list_serial_ports(), extra ? std::string_view(extra) : std::string_view());
}

}  // namespace quarnel_firmware_api
