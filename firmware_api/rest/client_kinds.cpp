/*
 * Checks a configured client-kind string and builds the matching REST client. The raw kind gets
 * the raw client, and every other accepted kind gets the JSON client with a packet form chosen
 * from the kind.
 */
#include "firmware_api/rest/client_kinds.hpp"

#include <fmt/format.h>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

void check_client_kind(std::string_view kind) {
  if (kind != CLIENT_KIND_PJT && kind != CLIENT_KIND_PJT_JSON && kind != CLIENT_KIND_PRT_JSON &&
      kind != CLIENT_KIND_PRT_RAW)
    throw ValueError(fmt::format("client type \"{}\" is not available", kind));
}

std::unique_ptr<RestClient> make_rest_client(std::string_view kind, std::shared_ptr<Transmission> transmission,
                                             RestClientSettings settings) {
  check_client_kind(kind);
  if (kind == CLIENT_KIND_PRT_RAW) return make_raw_rest_client(std::move(transmission), settings);
  // Both JSON-transfer kinds ("rest:pjt" and "rest:pjt:json") fall to json_transfer, and only
  // "rest:prt:json" gives the JSON client the raw_transfer form.
  const auto form = kind == CLIENT_KIND_PRT_JSON ? JsonPacketForm::raw_transfer : JsonPacketForm::json_transfer;
  return make_json_rest_client(std::move(transmission), settings, form);
}

}  // namespace quarnel_firmware_api
