// Fuzzes the parsers of address and UUID texts and the file-name normaliser,
// all of which see text from outside (user entries, the groups file, device
// names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/filename.hpp"

namespace qfa = quarnel_firmware_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    auto bytes = qfa::ble_string_to_bytes_address(text);
    if (bytes.size() != 6) std::abort();
    // A parsed address prints to a text that parses to the same bytes.
    if (qfa::ble_string_to_bytes_address(qfa::ble_bytes_address_to_string(bytes)) != bytes) std::abort();
  } catch (const qfa::ValueError&) {
  }
  try {
    qfa::ble_string_detect_address_type(text);
  } catch (const qfa::ValueError&) {
  }
  try {
    auto canonical = qfa::ble_uuid_canonical(text);
    if (canonical.size() != 36) std::abort();
  } catch (const qfa::ValueError&) {
  }
  qfa::ble_uuid_shorten(text);
  try {
    qfa::ble_bytes_uuid_to_string(qfa::ByteView(data, size));
  } catch (const qfa::ValueError&) {
  }

  auto name = qfa::normalize_filename(text);
  if (name.find_first_of("/\\.:") != std::string::npos) std::abort();
  if (name.find("--") != std::string::npos) std::abort();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  return 0;
}
