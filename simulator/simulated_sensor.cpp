#include "simulator/simulated_sensor.hpp"

#include <cmath>

#include "firmware_api/errors.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

namespace {

template <typename T>
T field(const nlohmann::json& value, const char* key, const char* what) {
  try {
    return value.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw qfa::ValueError(std::string("invalid sensor fault field '") + key + "': expected " + what);
  }
}

double non_negative_seconds(const nlohmann::json& value, const char* key) {
  const auto& v = value.at(key);
  if (!v.is_number()) throw qfa::ValueError(std::string("invalid sensor fault field '") + key + "': expected seconds");
  const double s = v.get<double>();
  if (!std::isfinite(s) || s < 0.0)
    throw qfa::ValueError(std::string("invalid sensor fault field '") + key + "': expected seconds >= 0");
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const SensorFaults& faults) {
  nlohmann::ordered_json out;
  out["answer_delay_s"] = faults.answer_delay.count();
  out["silent_uris"] = nlohmann::ordered_json::array();
  for (const auto& uri : faults.silent_uris) out["silent_uris"].push_back(uri);
  out["overload_probability"] = faults.overload_probability;
  out["link_loss_after_s"] =
      faults.link_loss_after ? nlohmann::ordered_json(faults.link_loss_after->count()) : nlohmann::ordered_json();
  out["link_loss_after_bytes"] =
      faults.link_loss_after_bytes ? nlohmann::ordered_json(*faults.link_loss_after_bytes) : nlohmann::ordered_json();
  out["seed"] = faults.seed;
  return out;
}

SensorFaults sensor_faults_from_json(const nlohmann::json& value) {
  if (!value.is_object()) throw qfa::ValueError("invalid sensor faults: expected an object");
  static const std::set<std::string> known = {"answer_delay_s",    "silent_uris",           "overload_probability",
                                              "link_loss_after_s", "link_loss_after_bytes", "seed"};
  for (const auto& [key, _] : value.items())
    if (!known.contains(key)) throw qfa::ValueError("invalid sensor faults: unknown field '" + key + "'");
  SensorFaults f;
  if (value.contains("answer_delay_s")) f.answer_delay = Seconds(non_negative_seconds(value, "answer_delay_s"));
  if (value.contains("silent_uris")) {
    const auto& uris = value.at("silent_uris");
    if (!uris.is_array()) throw qfa::ValueError("invalid sensor fault field 'silent_uris': expected a list of texts");
    for (const auto& uri : uris) {
      if (!uri.is_string())
        throw qfa::ValueError("invalid sensor fault field 'silent_uris': expected a list of texts");
      f.silent_uris.insert(uri.get<std::string>());
    }
  }
  if (value.contains("overload_probability")) {
    const auto& p = value.at("overload_probability");
    if (!p.is_number() || !(p.get<double>() >= 0.0 && p.get<double>() <= 1.0))
      throw qfa::ValueError("invalid sensor fault field 'overload_probability': expected a number from 0 to 1");
    f.overload_probability = p.get<double>();
  }
  if (value.contains("link_loss_after_s") && !value.at("link_loss_after_s").is_null())
    f.link_loss_after = Seconds(non_negative_seconds(value, "link_loss_after_s"));
  if (value.contains("link_loss_after_bytes") && !value.at("link_loss_after_bytes").is_null()) {
    if (!value.at("link_loss_after_bytes").is_number_unsigned())
      throw qfa::ValueError("invalid sensor fault field 'link_loss_after_bytes': expected a byte count");
    f.link_loss_after_bytes = field<std::size_t>(value, "link_loss_after_bytes", "a byte count");
  }
  if (value.contains("seed")) {
    const auto& s = value.at("seed");
    if (!s.is_number_unsigned() || s.get<std::uint64_t>() > 0xFFFFFFFFu)
      throw qfa::ValueError("invalid sensor fault field 'seed': expected a 32-bit unsigned number");
    f.seed = s.get<std::uint32_t>();
  }
  return f;
}

struct SimulatedSensor::Impl {
  std::shared_ptr<SensorModel> model;
  std::shared_ptr<SimPeripheral> device;
  mutable std::mutex mutex;
  SensorFaults faults;
};

SimulatedSensor::SimulatedSensor(World& /*world*/, SensorConfig config, std::shared_ptr<const Clock> clock,
                                 std::optional<qfa::TransmissionSettings> /*settings*/)
    : impl_(std::make_unique<Impl>()) {
  impl_->model = std::make_shared<SensorModel>(std::move(config), std::move(clock));
}

SimulatedSensor::~SimulatedSensor() = default;

const std::shared_ptr<SensorModel>& SimulatedSensor::model() const { return impl_->model; }
const std::shared_ptr<SimPeripheral>& SimulatedSensor::device() const { return impl_->device; }

void SimulatedSensor::set_faults(SensorFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults = std::move(faults);
}

SensorFaults SimulatedSensor::faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

struct SerialSensor::Impl {
  std::shared_ptr<SensorModel> model;
  std::string port;
  mutable std::mutex mutex;
  SensorFaults faults;
};

SerialSensor::SerialSensor(std::shared_ptr<SensorModel> model, std::optional<qfa::TransmissionSettings> /*settings*/)
    : impl_(std::make_unique<Impl>()) {
  impl_->model = std::move(model);
}

SerialSensor::~SerialSensor() = default;

const std::string& SerialSensor::port() const { return impl_->port; }
const std::shared_ptr<SensorModel>& SerialSensor::model() const { return impl_->model; }

void SerialSensor::set_faults(SensorFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults = std::move(faults);
}

SensorFaults SerialSensor::faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

}  // namespace velmora::sim
