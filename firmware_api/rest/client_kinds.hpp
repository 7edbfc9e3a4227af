// The client kinds: the configuration words with which a caller that reads
// its client from configuration chooses one ("pjt" is the JSON-transfer
// packet, "prt" the raw-transfer packet). Code that knows which client it
// wants calls `make_json_rest_client` / `make_raw_rest_client` directly and
// gets the concrete type; the channel functions do.
#pragma once

#include <memory>
#include <string_view>

#include "firmware_api/rest/rest_client.hpp"

namespace quarnel_firmware_api {

inline constexpr std::string_view CLIENT_KIND_PJT = "rest:pjt";  // the same as "rest:pjt:json"
inline constexpr std::string_view CLIENT_KIND_PJT_JSON = "rest:pjt:json";
inline constexpr std::string_view CLIENT_KIND_PRT_JSON = "rest:prt:json";
inline constexpr std::string_view CLIENT_KIND_PRT_RAW = "rest:prt:raw";

// ValueError "client type "x" is not available" for a kind outside the four.
void check_client_kind(std::string_view kind);

// The client of a kind on `transmission`, wrapped in a PacketLogFilter:
// a JsonRestClient for the three JSON kinds, a RawRestClient for
// "rest:prt:raw". Checks the kind before building anything.
std::unique_ptr<RestClient> make_rest_client(std::string_view kind, std::shared_ptr<Transmission> transmission,
                                             RestClientSettings settings = {});

}  // namespace quarnel_firmware_api
