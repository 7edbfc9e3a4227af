// The device management server's answers are outside input: its error bodies
// and reason phrases become the texts users see. Status handling must give
// one of the DMS failures (or nothing below 400), never another exception or
// a crash, whatever the body and the phrase hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qfa = quarnel_firmware_api;
  if (size < 3) return 0;
  qfa::HttpResponse response;
  response.status = 200 + (data[0] | (data[1] << 8)) % 400;
  const std::size_t reason_size = std::min<std::size_t>(data[2], size - 3);
  response.reason.assign(reinterpret_cast<const char*>(data + 3), reason_size);
  response.body.assign(reinterpret_cast<const char*>(data + 3 + reason_size), size - 3 - reason_size);
  response.url = "https://dms.example/api/v1/firmware-update/";
  try {
    qfa::DeviceManagementServerApi::_raise_status(response);
    if (response.status >= 400) __builtin_trap();
  } catch (const qfa::DeviceManagementError& e) {
    if (response.status < 400 || !e.status_code() || *e.status_code() != response.status) __builtin_trap();
    if (std::string(e.what()).find(response.url) == std::string::npos) __builtin_trap();
  }
  try {
    (void)response.json();
  } catch (const qfa::ValueError&) {
  }
  return 0;
}
