/*
 * Builds the user-visible "Kind: message" text of an exception, and its kind and message
 * separately. The exception_ptr forms rethrow the stored exception to reach it as std::exception,
 * and fall back to fixed texts for null or non-standard exceptions.
 */
#include "firmware_api/core/error_text.hpp"

#include <string_view>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

std::string exception_to_oneliner(const std::exception& error) {
  std::string text(exception_kind(error));
  text += ": ";
  std::string_view message = error.what();
  // An empty what() still gives a readable line, e.g. "ValueError: <no detail available>".
  text += message.empty() ? std::string_view("<no detail available>") : message;
  return text;
}

std::string exception_to_oneliner(const std::exception_ptr& error) {
  if (!error) return "Exception: <no detail available>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exception_to_oneliner(e);
  } catch (...) {
    return "Exception: <no detail available>";
  }
}

std::string error_kind(const std::exception_ptr& error) {
  if (!error) return "Exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(exception_kind(e));
  } catch (...) {
    return "Exception";
  }
}

std::string error_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quarnel_firmware_api
