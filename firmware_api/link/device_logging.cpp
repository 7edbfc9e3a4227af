#include "firmware_api/link/device_logging.hpp"

#include "firmware_api/core/log.hpp"
#include "firmware_api/link/packet.hpp"

namespace quarnel_firmware_api {
namespace {

constexpr std::string_view DEVICE_LOGGER = "device:log";
constexpr std::string_view DEVICE_LIB_LOGGER = "quarnel.device.log";

// Only fatal and error lines of the device by default: sensors can be chatty
// and their lines would drown the host's own.
const bool thresholds_set = [] {
  log::set_level(DEVICE_LOGGER, spdlog::level::err);
  log::set_level(DEVICE_LIB_LOGGER, spdlog::level::err);
  return true;
}();

spdlog::level::level_enum host_level(std::string_view level) {
  if (level == "fatal") return spdlog::level::critical;
  if (level == "error") return spdlog::level::err;
  if (level == "warning") return spdlog::level::warn;
  if (level == "message" || level == "verbose") return spdlog::level::info;
  return spdlog::level::debug;
}

}  // namespace

void log_device_packet(ByteView packet) {
  (void)thresholds_set;
  const auto parsed = PacketLog::parse(packet);
  const auto level = host_level(parsed.level());
  const auto line = "device:" + parsed.str();
  log::get(DEVICE_LOGGER)->log(level, line);
  log::get(DEVICE_LIB_LOGGER)->log(level, line);
}

PacketLogFilter::PacketLogFilter(std::shared_ptr<Transmission> inner)
    : inner_(std::move(inner)),
      consumer_(
          *inner_, [this](const Event& event) { on_event(event); }, nullptr,
          [queue = incoming_] { queue->push(std::nullopt); }) {}

PacketLogFilter::~PacketLogFilter() {
  close();
  consumer_.join();
}

void PacketLogFilter::start() {
  inner_->start();
  consumer_.start();
}

void PacketLogFilter::close() { inner_->close(); }

void PacketLogFilter::push(Bytes packet) { inner_->push(std::move(packet)); }

EventSequence PacketLogFilter::event_source() { return EventSequence::from_queue(incoming_); }

void PacketLogFilter::on_event(const Event& event) {
  if (event.meta && *event.meta == META_INCOMING && PacketLog::probe(event.data)) {
    // A log packet that fails to parse raises here; the consumer thread logs
    // the trace and drops it.
    log_device_packet(event.data);
    return;
  }
  incoming_->push(event);
}

}  // namespace quarnel_firmware_api
