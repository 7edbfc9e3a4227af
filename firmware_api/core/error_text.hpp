// The one-line text of an error, "Kind: message", as the user sees it in
// device rows, status lines and the log; the one place that writes it.
//
// Pure functions, callable from any thread.
#pragma once

#include <exception>
#include <string>

namespace quarnel_firmware_api {

// "Kind: message", or "Kind: <no detail available>" for an empty message.
std::string exception_to_oneliner(const std::exception& error);
std::string exception_to_oneliner(const std::exception_ptr& error);

// The two parts of that line on their own, for texts that show them apart
// (a device row shows the message after its own text; some log lines write
// "Kind message"): the kind ("Exception" for null or a non-standard
// exception), and the message ("" for null, "unknown error" for a
// non-standard exception).
std::string error_kind(const std::exception_ptr& error);
std::string error_text(const std::exception_ptr& error);

}  // namespace quarnel_firmware_api
