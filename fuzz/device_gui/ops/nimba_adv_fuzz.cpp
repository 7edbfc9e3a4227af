// Advertising data comes from any radio in reach: the decoder must neither
// crash nor read out of bounds, and the fallback path must never throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device_gui/ops/nimba.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ops = device_gui::ops;
  quarnel_firmware_api::Bytes raw(data, data + size);
  try {
    auto decoded = ops::NimbaAdvertisedData::from_raw_payload(raw);
    if (!decoded.status || !decoded.short_addr || *decoded.quality > 4) __builtin_trap();
  } catch (const ops::AdvertisingDataError&) {
  }
  // The same bytes as a device name (names are outside input too).
  std::string name(raw.begin(), raw.end());
  auto adv = ops::decode_advertisement(raw, name);
  if (!adv.status) __builtin_trap();
  (void)ops::nimba_device_text(name, adv, "C6:55:44:33:AB:CD");
  try {
    (void)ops::ble_addr_to_ant(name);
  } catch (const quarnel_firmware_api::ValueError&) {
  }
  return 0;
}
