#include "device_gui/ops/user_settings.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

const Json& default_user_values() {
  static const Json values = make_user_settings("", 0, 0, 0, static_cast<int>(Sex::male),
                                                static_cast<int>(Position::chest));
  return values;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Parsed without its sign, so that the most negative number still fits.
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<long long>(magnitude);
}

Json make_user_settings(const std::string& id, long long age, long long weight, long long height, int sex_value,
                        int position_value) {
  return Json{{"id", id},
              {"age", age},
              {"weight", weight},
              {"height", height},
              {"sex", sex(sex_value).value},
              {"pos", position(position_value).value}};
}

void user_settings(qfa::JsonRestClient& client, const qfa::DeviceRef& device, const Json& values,
                   const Notify& notify) {
  if (!values.is_object() || !values.contains("pos")) throw qfa::ValueError("The user settings have no \"pos\"");
  Json user = values;
  const Json pos = user["pos"];
  user.erase("pos");
  client.update("/user/settings", user)->wait(true);
  client.update("/cbta/settings", Json{{"pos", pos}})->wait(true);
  notify_message(notify, device, std::string(USER_SETTINGS_UPDATED_TEXT));
}

DeviceSequence user_settings_sequence(Json values) {
  return [values = std::move(values)](qfa::JsonRestClient& client, const qfa::DeviceRef& device,
                                      const Notify& notify) { user_settings(client, device, values, notify); };
}

}  // namespace device_gui::ops
