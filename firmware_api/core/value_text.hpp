// The plain text form of values in files and messages the user reads (CSV
// metadata headers, settings lines, device reports): integers in decimal,
// real numbers in the shortest decimal form that reads back as the same
// number (a whole number keeps ".0"; exponent form below 1e-4 and from 1e16,
// as "1e-05" and "1e+16"), booleans "True" / "False", null "None", texts as
// they are. Files written with these texts are read by data-frame tools and
// spreadsheets, so the forms must not drift.
//
// Pure functions, callable from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quarnel_firmware_api {

// "0.1", "1.0", "1e-05", "1e+16", "-2.5", "nan", "inf", "-inf".
std::string real_text(double value);

// The text of a JSON value by the rules above; arrays and objects in their
// JSON text.
std::string value_text(const nlohmann::ordered_json& value);
std::string value_text(const nlohmann::json& value);

}  // namespace quarnel_firmware_api
