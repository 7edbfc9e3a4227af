// Asks the version endpoint whether a newer release of the program exists.
//
// Two independent GETs of "<VERSION_URL>/api/versions?name=device_gui": one
// for the "version" member (is it newer?), one for the "info" member (the
// text shown in the new-version box). Every failure on the way (no setting,
// no network, TLS error, time-out, a body that is not a JSON object, a
// missing or uncomparable member) gives false / absent and is never shown to
// the user nor logged: the check is a courtesy, it must not hold up start-up.
//
// Version order: dot-separated components of decimal digits, compared from
// the left as integers; the first difference decides and missing trailing
// components count as 0 (so "0.3.6" equals "0.3.6.0"). A version with any
// other component ("0.4.0-rc1", "0.4.x", "", "v1") cannot be compared, so it
// never announces an update: pre-releases and malformed answers stay silent.
//
// Thread safety: free functions without shared state; they block for at most
// the time-out (per request) and may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace device_gui::ops {

// Bounded so that an endpoint that never answers cannot hold up start-up.
inline constexpr std::chrono::milliseconds VERSION_CHECK_TIMEOUT{std::chrono::seconds(4)};

// <0, 0 or >0 as a is older, equal or newer than b; absent when either
// cannot be compared (see above).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The full endpoint address for a base address (a trailing "/" is dropped).
std::string version_endpoint(std::string_view base_url);

// Against the VERSION_URL setting with VERSION_CHECK_TIMEOUT. An empty
// setting fails like an unreachable server.
bool exists_new_version(std::string_view current_version);
std::optional<std::string> get_download_info();

// The same against an explicit base address and time-out.
bool exists_new_version(std::string_view current_version, std::string_view base_url, std::chrono::milliseconds timeout);
std::optional<std::string> get_download_info(std::string_view base_url, std::chrono::milliseconds timeout);

}  // namespace device_gui::ops
