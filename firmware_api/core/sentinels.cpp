/*
 * Writes each sentinel to a stream as its name, so streaming `NotSet` prints "NotSet".
 */
#include "firmware_api/core/sentinels.hpp"

namespace quarnel_firmware_api {

std::ostream& operator<<(std::ostream& out, NotSetT) { return out << NotSetT::name(); }
std::ostream& operator<<(std::ostream& out, AutomaticT) { return out << AutomaticT::name(); }

}  // namespace quarnel_firmware_api
