// The one-line text of an error, "Kind: message", as the user sees it in
// device rows, status lines and the log.
//
// Pure functions, callable from any thread.
#pragma once

#include <exception>
#include <string>

namespace quarnel_firmware_api {

// "Kind: message", or "Kind: <no detail available>" for an empty message.
std::string exception_to_oneliner(const std::exception& error);
std::string exception_to_oneliner(std::exception_ptr error);

}  // namespace quarnel_firmware_api
