#include "simulator/serial_sensor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "simulator/sensor_session.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

namespace {

// How often a line without a client is looked at again: the master side
// reports hang-up continuously while no one holds the slave open.
constexpr int IDLE_POLL_MS = 20;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw qfa::IOError("could not create a wake-up pipe");
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  void signal() {
    const std::uint8_t one = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &one, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// The sensor's byte stream for one client session on the master side. It
// borrows the descriptor (the sensor closes it once every session is over)
// and ends its event sequence when the client hangs up or on `close`.
class PtySessionStream : public qfa::ByteStream {
 public:
  PtySessionStream(int master, std::function<void()> on_end) : master_(master), on_end_(std::move(on_end)) {}

  void start() override {}
  void close() override {
    if (close_once_.acquire()) wake_.signal();
  }
  qfa::EventSequence event_source() override {
    return qfa::EventSequence([this]() -> std::optional<qfa::Event> {
      auto event = next();
      if (!event && !ended_.exchange(true) && on_end_) on_end_();
      return event;
    });
  }
  std::size_t write(qfa::ByteView buffer) override {
    if (close_once_.acquired()) throw qfa::IOError("sensor line closed");
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_.read_end(), POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0 || fds[1].revents) return 0;
    const ssize_t n = ::write(master_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    throw qfa::IOError(std::string("sensor line write failed: ") + std::strerror(errno));
  }

 private:
  std::optional<qfa::Event> next() {
    std::uint8_t buf[1024];
    for (;;) {
      if (close_once_.acquired()) return std::nullopt;
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_.read_end(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents) return std::nullopt;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) return qfa::Event{qfa::Bytes(buf, buf + n), std::nullopt};
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return std::nullopt;  // EIO: the client closed the line
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return std::nullopt;
    }
  }

  const int master_;
  std::function<void()> on_end_;
  Pipe wake_;
  qfa::OneShotSemaphore close_once_;
  std::atomic<bool> ended_{false};
};

}  // namespace

struct SerialSensor::Impl {
  std::shared_ptr<SensorModel> model;
  std::optional<qfa::TransmissionSettings> settings;
  std::shared_ptr<FaultSwitch> faults = std::make_shared<FaultSwitch>();
  int master = -1;
  std::string port;
  Pipe stop_pipe;
  std::atomic<bool> stopping{false};
  // Session numbers whose stream ended; 0 asks the session thread to stop.
  qfa::BlockingQueue<std::uint64_t> ended;
  std::thread sessions;

  // True once a client has the line open and sent something; false on stop.
  bool wait_for_client() {
    for (;;) {
      if (stopping) return false;
      pollfd fds[2] = {{master, POLLIN, 0}, {stop_pipe.read_end(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      if ((fds[0].revents & POLLIN) && !(fds[0].revents & POLLHUP)) return true;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        pollfd stop{stop_pipe.read_end(), POLLIN, 0};
        ::poll(&stop, 1, IDLE_POLL_MS);
      }
    }
  }

  void run_sessions() {
    std::uint64_t number = 0;
    while (wait_for_client()) {
      ++number;
      std::unique_ptr<SensorSession> session;
      try {
        auto stream = std::make_shared<PtySessionStream>(master, [this, number] { ended.push(number); });
        session = std::make_unique<SensorSession>(model, std::move(stream), settings, faults);
      } catch (const std::exception& e) {
        qfa::log::get("velmora.sim")->error("serial sensor session could not start: {}", e.what());
        return;
      }
      for (;;) {
        const auto which = ended.pop();
        if (which == 0 || which == number) break;
      }
      session->stop();
      session.reset();
      if (stopping) return;
    }
  }
};

SerialSensor::SerialSensor(std::shared_ptr<SensorModel> model, std::optional<qfa::TransmissionSettings> settings)
    : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  if (!model) throw qfa::ValueError("no sensor model");
  if (settings) settings->validate();
  d.model = std::move(model);
  d.settings = settings;
  d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d.master < 0) throw qfa::IOError(std::string("could not open a pseudo-terminal: ") + std::strerror(errno));
  char name[128] = {};
  if (::grantpt(d.master) != 0 || ::unlockpt(d.master) != 0 || ::ptsname_r(d.master, name, sizeof name) != 0) {
    const int err = errno;
    ::close(d.master);
    throw qfa::IOError(std::string("could not set up the pseudo-terminal: ") + std::strerror(err));
  }
  d.port = name;
  // Raw from the start, so nothing a client sends is echoed or translated
  // before it configures the line itself; closing again leaves the line in
  // its "no client" state.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::close(slave);
  }
  d.sessions = std::thread([&d] { d.run_sessions(); });
}

SerialSensor::~SerialSensor() {
  auto& d = *impl_;
  d.stopping = true;
  d.stop_pipe.signal();
  d.ended.push(0);
  d.sessions.join();
  ::close(d.master);
}

const std::string& SerialSensor::port() const { return impl_->port; }
const std::shared_ptr<SensorModel>& SerialSensor::model() const { return impl_->model; }

void SerialSensor::set_faults(SensorFaults faults) {
  faults.link_loss_after.reset();
  faults.link_loss_after_bytes.reset();
  impl_->faults->set(std::move(faults));
}

SensorFaults SerialSensor::faults() const { return impl_->faults->get(); }

}  // namespace velmora::sim
