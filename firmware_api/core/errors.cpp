/*
 * Names the kind of any exception: the library's own kinds by kind(), common standard ones by a
 * fitting name.
 */
#include "firmware_api/core/errors.hpp"

#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace quarnel_firmware_api {

std::string_view exception_kind(const std::exception& e) noexcept {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::length_error*>(&e))
    return "ValueError";
  // This test runs before the runtime_error test because std::system_error derives from
  // runtime_error; in the other order OS failures would read "RuntimeError".
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

}  // namespace quarnel_firmware_api
