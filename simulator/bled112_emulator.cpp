/*
 * Emulates a BLED112 dongle on a pseudo-terminal. The host opens the slave side and speaks BGAPI
 * to it, while one thread per emulator owns every piece of `Impl` state and loops through four
 * steps: posted work, due timers, the partial-command check and output flushing. Incoming bytes
 * are decoded into commands and dispatched by overload to `handle`. Each handler answers at once
 * and schedules later events in a time-ordered timer map: advertisements, connection setup,
 * connection events and disconnections. Other threads never touch `Impl` directly; they post
 * closures to the inbox and wake the loop through an eventfd.
 */
#include "simulator/bled112_emulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <deque>
#include <future>
#include <random>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace velmora::sim {
namespace {

namespace res = bgapi::result;
namespace cmd = bgapi::cmd;
namespace rsp = bgapi::rsp;
namespace evt = bgapi::evt;

using Duration = std::chrono::steady_clock::duration;

// Truncates toward zero when the floating seconds do not fit a whole number of clock ticks.
Duration to_duration(Seconds s) { return std::chrono::duration_cast<Duration>(s); }

// What waits in a connection's transmit buffer for the next connection event.
using TxItem = std::variant<cmd::AttclientWriteCommand, cmd::AttclientAttributeWrite, cmd::AttclientReadByHandle,
                            cmd::AttclientReadByGroupType, cmd::AttclientReadByType, cmd::AttclientFindInformation>;

// Intervals are in 1.25 ms units, the time-out in 10 ms units. Example: interval_max 80, latency 4
// and timeout 100 give 1000 on the right and 1000 on the left, so the check is false and the
// parameters are rejected.
bool valid_connect_parameters(const cmd::GapConnectDirect& c) {
  if (c.conn_interval_min < 6 || c.conn_interval_max > 3200 || c.conn_interval_min > c.conn_interval_max) return false;
  if (c.timeout < 10 || c.timeout > 3200 || c.latency > 500) return false;
  // Supervision time-out (10 ms units) must exceed (1 + latency) * interval_max * 2 (1.25 ms units).
  return c.timeout * 10.0 > (1.0 + c.latency) * c.conn_interval_max * 1.25 * 2.0;
}

}  // namespace

// Per-link state, stored in `Impl::connections` at the index equal to its handle.
struct Bled112Emulator::Connection {
  std::uint8_t handle = 0;
  std::uint64_t id = 0;  // tells a connection from a later one on the same handle
  std::shared_ptr<SimPeripheral> peripheral;
  std::shared_ptr<LinkChannel> channel;
  evt::ConnectionStatus status;
  Duration interval{};
  TimePoint established{};
  // Host writes and ATT procedures waiting for a connection event, taken from the front. At most
  // one procedure is in it at a time, because of `procedure_busy`.
  std::deque<TxItem> tx;
  std::size_t queued_writes = 0;  // write commands in `tx`
  // Set when a procedure is queued and cleared once a connection event fixes its answer. A second
  // procedure sent before then gets WRONG_STATE.
  bool procedure_busy = false;
  TimePoint write_answered_at{};  // when the last write request's completion reaches the host
  // Keeps at most one connection-event timer pending for this link.
  bool event_armed = false;
  // Once set, no more traffic flows and `arm` does nothing. The slot stays occupied until the
  // supervision time-out releases it.
  bool lost = false;
  bool disconnecting = false;
  LinkFaults faults;
  // Payload bytes in both directions, compared against `loss_after_bytes`.
  std::size_t bytes = 0;
  // Seeded from the fault settings, so bit corruption on a link repeats from run to run.
  std::mt19937 rng;
};

// Everything here is read and written only on the dongle's thread, inside `run` or closures posted
// to it.
struct Bled112Emulator::Impl {
  // `establishing` is false while listening for the target's advertisement and true once the
  // `establish` timer is set. Only the false state can be cancelled by GapEndProcedure.
  struct PendingConnect {
    cmd::GapConnectDirect command;
    std::uint8_t handle = 0;
    bool establishing = false;
  };

  Bled112Emulator& self;
  World& world;
  const LinkModel model;

  // Collects bytes until a whole packet is available. A packet left incomplete is dropped by
  // `check_partial_command`.
  bgapi::PacketReader reader;
  TimePoint last_rx{};
  // Encoded packets waiting to be written to the master side by `flush`.
  std::deque<std::uint8_t> out;
  bool host_present = false;

  // Timer callbacks capture the handle and connection id, never a pointer. They look the
  // connection up again and do nothing if it is gone or replaced.
  std::multimap<TimePoint, std::function<void()>> timers;

  // GAP state
  std::uint16_t scan_interval = 0x4B, scan_window = 0x32;
  // Active scanning: connectable peripherals also send a scan response.
  bool scan_active = false;
  bool scanning = false;
  TimePoint scan_started{};
  bool scan_tick_armed = false;
  // Next advertisement time per peripheral. It is cleared by each new discover or connect, so
  // first phases are drawn afresh.
  std::map<BdAddr, TimePoint> next_adv;
  std::optional<PendingConnect> pending;
  std::uint8_t gap_discover_mode = 0, gap_connect_mode = 0;

  // Indexed by connection handle, so the handle range is 0 to MAX_CONNECTIONS - 1.
  std::array<std::optional<Connection>, MAX_CONNECTIONS> connections;
  // Starts at 1, so no real connection has the default id 0.
  std::uint64_t next_connection_id = 1;
  // A fixed seed keeps advertisement timing the same from run to run.
  std::mt19937 rng{12345};
  Stats stats;

  Impl(Bled112Emulator& s, World& w) : self(s), world(w), model(w.link_model()) {}

  // Scales model times by the link model, then converts them to clock ticks.
  Duration scaled(Seconds s) const { return to_duration(model.scaled(s)); }

  // ------------------------------------------------------------ output
  void emit_packet(const bgapi::Packet& packet) {
    if (!host_present) return;  // nobody listens: a real dongle's USB output goes nowhere either
    // Written by the dongle's loop once it has done what is due now, so the
    // packets of one connection event reach the host in one write.
    auto bytes = bgapi::encode_packet(packet);
    // Only appended here; bytes reach the port in `flush` or on the next POLLOUT.
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // `emit` sends at once; `emit_at` defers.
  template <typename M>
  void emit(const M& message) {
    emit_packet(bgapi::to_packet(message));
  }
  // The message is encoded when the timer is set, so later changes to connection state do not
  // alter what is sent.
  template <typename M>
  void emit_at(TimePoint when, const M& message) {
    timers.emplace(when, [this, p = bgapi::to_packet(message)] { emit_packet(p); });
  }

  // Writes in chunks of up to 4096 bytes and erases only what the kernel accepted, so a partial
  // write keeps the rest in order.
  void flush() {
    while (!out.empty() && self.master_fd_ >= 0) {
      std::array<std::uint8_t, 4096> chunk{};
      std::size_t n = std::min(out.size(), chunk.size());
      std::copy_n(out.begin(), n, chunk.begin());
      ssize_t w = ::write(self.master_fd_, chunk.data(), n);
      if (w > 0) {
        out.erase(out.begin(), out.begin() + w);
        continue;
      }
      // The port is full or the call was interrupted. The remainder waits for POLLOUT in `run`.
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
      out.clear();  // EIO: the host side is closed
      host_present = false;
      return;
    }
  }

  // ------------------------------------------------------------ input
  void on_bytes(const std::uint8_t* data, std::size_t n) {
    reader.feed(bgapi::ByteView(data, n));
    // The partial-command time-out counts from the last bytes received, even when those bytes
    // completed packets.
    last_rx = Clock::now();
    while (auto packet = reader.next()) on_packet(*packet);
  }

  // A packet started but unfinished for longer than the scaled partial_command_timeout is
  // discarded and reported as a protocol error with TIMEOUT.
  void check_partial_command() {
    if (reader.buffered() == 0) return;
    if (Clock::now() - last_rx < scaled(model.partial_command_timeout)) return;
    reader.clear();
    ++stats.protocol_errors;
    emit(evt::SystemProtocolError{res::TIMEOUT});
  }

  void on_packet(const bgapi::Packet& packet) {
    // Every packet counts as a command, including ones that fail to decode.
    ++stats.commands;
    std::optional<bgapi::Command> command;
    try {
      // A malformed packet throws and gets INVALID_PARAMETER. A well-formed packet with no known
      // command yields nullopt and gets UNKNOWN_COMMAND.
      command = bgapi::decode_command(packet);
    } catch (const bgapi::DecodeError&) {
      ++stats.protocol_errors;
      emit(evt::SystemProtocolError{res::INVALID_PARAMETER});
      return;
    }
    if (!command) {
      ++stats.protocol_errors;
      emit(evt::SystemProtocolError{res::UNKNOWN_COMMAND});
      return;
    }
    // Dispatches to the `handle` overload matching the decoded command's type.
    std::visit([this](const auto& c) { handle(c); }, *command);
  }

  // ------------------------------------------------------------ system
  void handle(const cmd::SystemReset&) {
    // The dongle reboots: links drop without a word to the host, which
    // expects a fresh dongle.
    for (auto& c : connections)
      if (c) release(*c);
    // No response is emitted. Timers of released connections still fire, but `find` returns null
    // for them.
    scanning = false;
    pending.reset();
    reader.clear();
  }
  // Replies with the number of connection slots.
  void handle(const cmd::SystemHello&) { emit(rsp::SystemHello{}); }
  void handle(const cmd::SystemGetConnections&) {
    emit(rsp::SystemGetConnections{static_cast<std::uint8_t>(MAX_CONNECTIONS)});
  }
  void handle(const cmd::SmSetBondableMode&) { emit(rsp::SmSetBondableMode{}); }

  // ------------------------------------------------------------ GAP
  void handle(const cmd::GapSetMode& c) {
    // Out-of-range modes change nothing and only get INVALID_PARAMETER.
    if (c.discover > 4 || c.connect > 3) return emit(rsp::GapSetMode{res::INVALID_PARAMETER});
    gap_discover_mode = c.discover;
    gap_connect_mode = c.connect;
    emit(rsp::GapSetMode{res::SUCCESS});
  }

  // Values are in 0.625 ms units (see `advertisement`), and the window may not exceed the
  // interval.
  void handle(const cmd::GapSetScanParameters& c) {
    if (c.scan_interval < 4 || c.scan_interval > 0x4000 || c.scan_window < 4 || c.scan_window > c.scan_interval)
      return emit(rsp::GapSetScanParameters{res::INVALID_PARAMETER});
    scan_interval = c.scan_interval;
    scan_window = c.scan_window;
    scan_active = c.active != 0;
    emit(rsp::GapSetScanParameters{res::SUCCESS});
  }

  void handle(const cmd::GapDiscover& c) {
    if (c.mode > 2) return emit(rsp::GapDiscover{res::INVALID_PARAMETER});
    // Scanning and a pending connection exclude each other, and neither may start twice.
    if (scanning || pending) return emit(rsp::GapDiscover{res::WRONG_STATE});
    scanning = true;
    scan_started = Clock::now();
    next_adv.clear();
    emit(rsp::GapDiscover{res::SUCCESS});
    arm_scan_tick(Clock::now());
  }

  // Stops scanning first. Otherwise it cancels a pending connection only before setup has begun;
  // anything else is WRONG_STATE.
  void handle(const cmd::GapEndProcedure&) {
    if (scanning) {
      scanning = false;
      return emit(rsp::GapEndProcedure{res::SUCCESS});
    }
    if (pending && !pending->establishing) {
      pending.reset();
      return emit(rsp::GapEndProcedure{res::SUCCESS});
    }
    emit(rsp::GapEndProcedure{res::WRONG_STATE});
  }

  // The chosen handle is reserved in `pending` and returned in the response. The scan tick then
  // listens for the target's advertisements.
  void handle(const cmd::GapConnectDirect& c) {
    if (!valid_connect_parameters(c)) return emit(rsp::GapConnectDirect{res::INVALID_PARAMETER, 0});
    if (scanning || pending) return emit(rsp::GapConnectDirect{res::WRONG_STATE, 0});
    auto handle = free_handle();
    if (!handle) return emit(rsp::GapConnectDirect{res::OUT_OF_MEMORY, 0});
    pending = PendingConnect{c, *handle, false};
    next_adv.clear();
    emit(rsp::GapConnectDirect{res::SUCCESS, *handle});
    arm_scan_tick(Clock::now());
  }

  // Returns the lowest handle that is neither in use nor reserved by the pending connection.
  std::optional<std::uint8_t> free_handle() const {
    for (std::uint8_t h = 0; h < MAX_CONNECTIONS; ++h)
      if (!connections[h] && !(pending && pending->handle == h)) return h;
    return std::nullopt;
  }

  // Advertisements of peripherals in reach, seen while scanning or
  // initiating a connection.
  void arm_scan_tick(TimePoint when) {
    if (scan_tick_armed) return;
    scan_tick_armed = true;
    timers.emplace(when, [this] {
      scan_tick_armed = false;
      scan_tick();
    });
  }

  // Each peripheral in reach gets a random first advertisement within its interval. The next tick
  // is at most 20 ms away. Example: with a 100 ms interval, the first advertisement falls in [now,
  // now+100 ms) and each later one 100 to 110 ms after the last.
  void scan_tick() {
    if (!scanning && !(pending && !pending->establishing)) return;
    const auto now = Clock::now();
    auto next_wake = now + std::chrono::milliseconds(20);
    for (const auto& p : world.peripherals()) {
      const auto reach = world.reach(self.index_, p->address());
      if (!reach.in_reach) continue;
      const auto interval = scaled(p->config().adv_interval);
      auto [it, fresh] = next_adv.try_emplace(p->address(), now);
      if (fresh) it->second = now + random_fraction(interval);
      if (now >= it->second) {
        advertisement(*p, reach, now);
        // Advertising adds up to 10 ms of random delay to every interval.
        it->second = now + interval + random_fraction(scaled(Seconds(0.01)));
      }
      next_wake = std::min(next_wake, it->second);
    }
    // Re-arms only while still scanning or listening for a connection target.
    if (scanning || (pending && !pending->establishing)) arm_scan_tick(next_wake);
  }

  // Returns a uniformly random part of `d`, from zero up to `d`.
  Duration random_fraction(Duration d) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return std::chrono::duration_cast<Duration>(d * u(rng));
  }

  // While a connection is pending, advertisements are not reported to the host. A connectable,
  // unconnected match on address and address type schedules `establish` after the scaled
  // connect_delay.
  void advertisement(SimPeripheral& p, const Reach& reach, TimePoint now) {
    if (pending && !pending->establishing) {
      const auto& c = pending->command;
      if (c.address == p.address() && c.addr_type == p.config().address_type && p.config().connectable &&
          !p.connected()) {
        pending->establishing = true;
        timers.emplace(now + scaled(model.connect_delay), [this] { establish(); });
      }
      return;
    }
    if (!scanning) return;
    // Only what falls into the scan window is heard.
    const double since = std::chrono::duration<double>(now - scan_started).count();
    // Example: scan_interval 160 and scan_window 80 at time scale 1 give 0.1 s and 0.05 s. At 0.13
    // s since the start, fmod is 0.03, so the advertisement is heard; at 0.17 s it is 0.07 and
    // dropped.
    const double interval_s = scan_interval * 0.000625 * model.time_scale;
    const double window_s = scan_window * 0.000625 * model.time_scale;
    if (interval_s > 0 && std::fmod(since, interval_s) > window_s) return;
    const auto& cfg = p.config();
    evt::GapScanResponse adv{
        reach.rssi,     cfg.connectable ? bgapi::packet_type::CONNECTABLE_ADV : bgapi::packet_type::NON_CONNECTABLE_ADV,
        cfg.address,    cfg.address_type,
        bgapi::NO_BOND, p.advertising_data()};
    emit(adv);
    // The scan response is a copy of the advertisement with only its type and data replaced.
    if (scan_active && cfg.connectable) {
      evt::GapScanResponse scan_rsp = adv;
      scan_rsp.packet_type = bgapi::packet_type::SCAN_RESPONSE;
      scan_rsp.data = p.scan_response_data();
      emit(scan_rsp);
    }
  }

  // Checks again that the target exists and is in reach, since the world may have changed during
  // connect_delay.
  void establish() {
    if (!pending || !pending->establishing) return;
    auto command = pending->command;
    auto handle = pending->handle;
    auto peripheral = world.peripheral(command.address);
    if (!peripheral || !world.reach(self.index_, command.address).in_reach) {
      pending->establishing = false;  // gone again: go on listening
      arm_scan_tick(Clock::now());
      return;
    }
    Connection c;
    c.handle = handle;
    c.id = next_connection_id++;
    c.peripheral = peripheral;
    // Uses the minimum interval in 1.25 ms units. Example: 24 gives 30 ms before scaling.
    c.interval = scaled(Seconds(command.conn_interval_min * 0.00125));
    c.established = Clock::now();
    c.faults = peripheral->faults();
    c.rng.seed(c.faults.seed);
    const auto id = c.id;
    // The channel's callback posts rather than calls `wake`, so waking runs on the dongle's
    // thread, with the id guarding against a reused handle.
    c.channel = std::make_shared<LinkChannel>(model.peripheral_tx_buffer_packets, [this, handle, id] {
      self.post([this, handle, id] { wake(handle, id); });
    });
    // Returns to listening if the peripheral refuses the link.
    if (!peripheral->attach(c.channel)) {
      pending->establishing = false;  // another central holds it
      arm_scan_tick(Clock::now());
      return;
    }
    pending.reset();
    // Reports the minimum interval as the connection's interval, matching `c.interval` above.
    c.status = evt::ConnectionStatus{handle,
                                     bgapi::connection_flags::CONNECTED | bgapi::connection_flags::COMPLETED,
                                     command.address,
                                     command.addr_type,
                                     command.conn_interval_min,
                                     command.timeout,
                                     command.latency,
                                     bgapi::NO_BOND};
    // From here on `conn` refers to the slot, because `c` was moved from.
    connections[handle] = std::move(c);
    auto& conn = *connections[handle];
    emit(conn.status);
    // The time-based loss fault starts counting at establishment.
    if (conn.faults.loss_after)
      timers.emplace(Clock::now() + scaled(*conn.faults.loss_after), [this, handle, id] {
        if (auto* c = find(handle, id)) lose(*c, res::LINK_SUPERVISION_TIMEOUT);
      });
  }

  // ------------------------------------------------------------ connections
  Connection* find(std::uint8_t handle, std::uint64_t id) {
    if (handle >= MAX_CONNECTIONS || !connections[handle] || connections[handle]->id != id) return nullptr;
    return &*connections[handle];
  }
  Connection* live(std::uint8_t handle) {
    if (handle >= MAX_CONNECTIONS || !connections[handle]) return nullptr;
    return &*connections[handle];
  }

  // Copies the peripheral and handle first, because resetting the slot destroys `c`.
  void release(Connection& c) {
    auto peripheral = c.peripheral;
    auto handle = c.handle;
    connections[handle].reset();
    if (peripheral) peripheral->detach();
  }

  // Link loss: no more traffic; the host hears of it after the supervision time-out.
  void lose(Connection& c, std::uint16_t reason) {
    if (c.lost) return;
    c.lost = true;
    if (c.peripheral) c.peripheral->detach();
    const auto handle = c.handle;
    const auto id = c.id;
    const auto supervision = scaled(Seconds(c.status.timeout * 0.01));
    timers.emplace(Clock::now() + supervision, [this, handle, id, reason] {
      if (auto* c = find(handle, id)) {
        release(*c);
        emit(evt::ConnectionDisconnected{handle, reason});
      }
    });
  }

  // The response always comes first. The disconnected event follows one connection interval later.
  void handle(const cmd::ConnectionDisconnect& d) {
    auto* c = live(d.connection);
    if (!c) return emit(rsp::ConnectionDisconnect{d.connection, res::NOT_CONNECTED});
    emit(rsp::ConnectionDisconnect{d.connection, res::SUCCESS});
    if (c->lost || c->disconnecting) return;  // its disconnected event is on the way
    c->disconnecting = true;
    const auto handle = c->handle;
    const auto id = c->id;
    timers.emplace(Clock::now() + c->interval, [this, handle, id] {
      if (auto* c = find(handle, id)) {
        release(*c);
        emit(evt::ConnectionDisconnected{handle, res::LINK_LOCAL_HOST_TERMINATED});
      }
    });
  }

  // After two intervals, a new status replaces COMPLETED with ENCRYPTED. A bonding request also
  // sets the bond to 0.
  void handle(const cmd::SmEncryptStart& s) {
    auto* c = live(s.handle);
    if (!c) return emit(rsp::SmEncryptStart{s.handle, res::NOT_CONNECTED});
    emit(rsp::SmEncryptStart{s.handle, res::SUCCESS});
    if (c->lost) return;
    const auto handle = c->handle;
    const auto id = c->id;
    const bool bonding = s.bonding != 0;
    timers.emplace(Clock::now() + 2 * c->interval, [this, handle, id, bonding] {
      if (auto* c = find(handle, id); c && !c->lost) {
        c->status.flags = bgapi::connection_flags::CONNECTED | bgapi::connection_flags::ENCRYPTED;
        if (bonding) c->status.bonding = 0;
        emit(c->status);
      }
    });
  }

  // Only answers; nothing else changes.
  void handle(const cmd::AttclientIndicateConfirm& i) {
    emit(rsp::AttclientIndicateConfirm{live(i.connection) ? res::SUCCESS : res::NOT_CONNECTED});
  }

  // Unacknowledged writes are bounded by dongle_tx_buffer_packets. Beyond that the host gets
  // OUT_OF_MEMORY and the refusal is counted.
  void handle(const cmd::AttclientWriteCommand& w) {
    auto* c = live(w.connection);
    if (!c) return emit(rsp::AttclientWriteCommand{w.connection, res::NOT_CONNECTED});
    if (w.data.size() > bgapi::ATT_PAYLOAD_MAX)
      return emit(rsp::AttclientWriteCommand{w.connection, res::COMMAND_TOO_LONG});
    if (c->queued_writes >= model.dongle_tx_buffer_packets) {
      ++stats.refused_writes;
      return emit(rsp::AttclientWriteCommand{w.connection, res::OUT_OF_MEMORY});
    }
    c->tx.push_back(w);
    ++c->queued_writes;
    emit(rsp::AttclientWriteCommand{w.connection, res::SUCCESS});
    arm(*c);
  }

  // The ATT procedures: one at a time per connection.
  template <typename C>
  void start_procedure(const C& command) {
    using R = typename C::Response;
    // The response type comes from `C::Response`, so each procedure command answers with its own
    // response.
    auto* c = live(command.connection);
    if (!c) return emit(R{command.connection, res::NOT_CONNECTED});
    if (c->procedure_busy) return emit(R{command.connection, res::WRONG_STATE});
    c->procedure_busy = true;
    c->tx.push_back(command);
    emit(R{command.connection, res::SUCCESS});
    arm(*c);
  }
  // The length is checked before the procedure slot is taken.
  void handle(const cmd::AttclientAttributeWrite& c) {
    if (c.data.size() > bgapi::ATT_PAYLOAD_MAX)
      return emit(rsp::AttclientAttributeWrite{c.connection, res::COMMAND_TOO_LONG});
    start_procedure(c);
  }
  void handle(const cmd::AttclientReadByHandle& c) { start_procedure(c); }
  void handle(const cmd::AttclientReadByGroupType& c) { start_procedure(c); }
  void handle(const cmd::AttclientReadByType& c) { start_procedure(c); }
  void handle(const cmd::AttclientFindInformation& c) { start_procedure(c); }

  // Schedules the next connection event unless one is already due.
  void arm(Connection& c) {
    if (c.event_armed || c.lost) return;
    c.event_armed = true;
    const auto now = Clock::now();
    const auto since = now - c.established;
    const auto events = since / c.interval + 1;
    const auto when = c.established + events * c.interval;
    const auto handle = c.handle;
    const auto id = c.id;
    timers.emplace(when, [this, handle, id] {
      if (auto* c = find(handle, id)) connection_event(*c);
    });
  }

  // Called via `post` when the peripheral has data, so a link with nothing queued still gets an
  // event.
  void wake(std::uint8_t handle, std::uint64_t id) {
    if (auto* c = find(handle, id)) arm(*c);
  }

  // With the configured probability, flips one uniformly chosen bit. Example: a 4-byte payload
  // draws from 0 to 31, and 13 flips bit 5 of byte 1.
  void corrupt(Connection& c, Bytes& payload) {
    if (payload.empty() || c.faults.corrupt_probability <= 0) return;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(c.rng) >= c.faults.corrupt_probability) return;
    std::uniform_int_distribution<std::size_t> at(0, payload.size() * 8 - 1);
    const auto bit = at(c.rng);
    payload[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }

  // Counts payload bytes for the "loss after N bytes" fault; true when the link just broke.
  bool count_bytes(Connection& c, std::size_t n) {
    c.bytes += n;
    if (c.faults.loss_after_bytes && c.bytes >= *c.faults.loss_after_bytes) {
      lose(c, res::LINK_SUPERVISION_TIMEOUT);
      return true;
    }
    return false;
  }

  // Each event moves up to packets_per_event host items to the peer, then up to packets_per_event
  // notifications back. Writes reach the GATT at once; procedure answers reach the host at
  // `reply`.
  void connection_event(Connection& c) {
    c.event_armed = false;
    if (c.lost || c.disconnecting) return;
    const auto now = Clock::now();
    const auto delivered = now + scaled(model.latency);
    const auto reply = delivered + c.interval;  // a peer's answer comes in the next event
    const auto handle = c.handle;
    auto& gatt = c.peripheral->gatt();

    for (unsigned n = 0; n < model.packets_per_event && !c.tx.empty(); ++n) {
      auto item = std::move(c.tx.front());
      c.tx.pop_front();
      if (auto* w = std::get_if<cmd::AttclientWriteCommand>(&item)) {
        --c.queued_writes;
        auto data = w->data;
        corrupt(c, data);
        gatt.write(w->atthandle, data, false);
        stats.bytes_from_host += data.size();
        // The link broke: the remaining items stay queued and no new event is armed, because `arm`
        // ignores lost links.
        if (count_bytes(c, data.size())) return;
        continue;
      }
      c.procedure_busy = false;  // the answer is fixed now; it reaches the host after `reply`
      std::visit(
          [&](const auto& request) {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, cmd::AttclientAttributeWrite>) {
              auto result = gatt.write(request.atthandle, request.data, true);
              emit_at(reply, evt::AttclientProcedureCompleted{handle, result, request.atthandle});
              // The peer's stack answers the write before its application's
              // notifications that follow from it.
              c.write_answered_at = reply;
            } else if constexpr (std::is_same_v<T, cmd::AttclientReadByHandle>) {
              auto [value, error] = gatt.read(request.chrhandle);
              if (error) {
                emit_at(reply, evt::AttclientProcedureCompleted{handle, error, request.chrhandle});
              } else {
                if (value.size() > 22) value.resize(22);  // ATT_MTU - 1
                emit_at(reply, evt::AttclientAttributeValue{handle, request.chrhandle, bgapi::value_type::READ, value});
              }
            } else if constexpr (std::is_same_v<T, cmd::AttclientReadByGroupType>) {
              for (auto& g : gatt.read_by_group_type(request.start, request.end, request.uuid))
                emit_at(reply, evt::AttclientGroupFound{handle, g.start, g.end, g.uuid});
              // Each listing ends with a completion carrying ATT_ATTRIBUTE_NOT_FOUND and the range
              // end. These events share `reply` with the found items and are sent after them.
              emit_at(reply, evt::AttclientProcedureCompleted{handle, res::ATT_ATTRIBUTE_NOT_FOUND, request.end});
            } else if constexpr (std::is_same_v<T, cmd::AttclientReadByType>) {
              for (auto& v : gatt.read_by_type(request.start, request.end, request.uuid))
                emit_at(reply,
                        evt::AttclientAttributeValue{handle, v.handle, bgapi::value_type::READ_BY_TYPE, v.value});
              emit_at(reply, evt::AttclientProcedureCompleted{handle, res::ATT_ATTRIBUTE_NOT_FOUND, request.end});
            } else if constexpr (std::is_same_v<T, cmd::AttclientFindInformation>) {
              for (auto& i : gatt.find_information(request.start, request.end))
                emit_at(reply, evt::AttclientFindInformationFound{handle, i.handle, i.type});
              emit_at(reply, evt::AttclientProcedureCompleted{handle, res::ATT_ATTRIBUTE_NOT_FOUND, request.end});
            }
          },
          item);
    }
    // Timers due at the same time run in the order they were set.
    const auto notified = std::max(delivered, c.write_answered_at);
    // Notifications are never sent before the answer to the last write request on this link.
    for (auto& item : c.channel->take(model.packets_per_event)) {
      corrupt(c, item.value);
      emit_at(notified, evt::AttclientAttributeValue{handle, item.handle, item.type, item.value});
      stats.bytes_to_host += item.value.size();
      if (count_bytes(c, item.value.size())) return;
    }
    // Leftover host items or peripheral data ask for another event on the grid.
    if (!c.tx.empty() || c.channel->pending()) arm(c);
  }

  // Treated like a link loss: the host hears of it after the supervision time-out.
  void peripheral_left_reach(const BdAddr& address) {
    for (auto& c : connections)
      if (c && c->peripheral && c->peripheral->address() == address) lose(*c, res::LINK_SUPERVISION_TIMEOUT);
  }

  // Releases every slot and drops all timers, including pending answers and disconnected events.
  void shutdown() {
    for (auto& c : connections)
      if (c) release(*c);
    timers.clear();
  }

  // Counts only occupied slots, including lost ones still waiting for their time-out.
  Stats snapshot() const {
    Stats s = stats;
    s.scanning = scanning;
    s.connecting = pending.has_value();
    s.connections = 0;
    for (const auto& c : connections)
      if (c) ++s.connections;
    return s;
  }
};

// Opens a pseudo-terminal master, whose slave path is `port_path_`. Raw mode passes bytes through
// untouched, and the thread starts only after every descriptor is set.
Bled112Emulator::Bled112Emulator(World& world, std::size_t index)
    : index_(index), impl_(std::make_unique<Impl>(*this, world)) {
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) {
    int err = errno;
    ::close(master_fd_);
    throw std::system_error(err, std::generic_category(), "grantpt/unlockpt");
  }
  // `ptsname` returns a static buffer, so the name is copied into `port_path_` at once.
  port_path_ = ::ptsname(master_fd_);
  termios tio{};
  if (::tcgetattr(master_fd_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master_fd_, TCSANOW, &tio);
  }
  ::fcntl(master_fd_, F_SETFL, ::fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// `unplug` first, so the thread is gone before the eventfd it polls is closed.
Bled112Emulator::~Bled112Emulator() {
  unplug();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The mutex serializes concurrent unplugs. A later call finds the thread already joined and
// returns.
void Bled112Emulator::unplug() {
  // The pull happens on the dongle's thread, between two of its steps: what
  // it did before is complete (answers written), nothing follows it, and the
  // port is gone before `plugged()` turns false.
  std::lock_guard lock(unplug_mutex_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard inbox(inbox_mutex_);
    // After `pull`, nothing more is queued; the wake below just ends an already stopping loop.
    if (!stopped_) inbox_.push_back([this] { pull(); });
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

// Runs on the dongle's thread. `stopped_` is set under the inbox mutex, so any `post` after it
// returns false.
void Bled112Emulator::pull() {
  impl_->shutdown();
  ::close(master_fd_);
  master_fd_ = -1;
  std::lock_guard lock(inbox_mutex_);
  stopped_ = true;
}

// Returns false once the dongle is pulled; the closure is then dropped without running.
bool Bled112Emulator::post(std::function<void()> fn) {
  {
    std::lock_guard lock(inbox_mutex_);
    if (stopped_) return false;
    inbox_.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

// Targets whatever connection holds the handle when the closure runs, not a particular connection
// id.
void Bled112Emulator::drop_link(std::uint8_t handle, std::uint16_t reason) {
  post([this, handle, reason] {
    if (auto* c = impl_->live(handle)) impl_->lose(*c, reason);
  });
}

// Reseeding restarts the link's corruption sequence from the new seed.
void Bled112Emulator::set_link_faults(std::uint8_t handle, LinkFaults faults) {
  post([this, handle, faults] {
    if (auto* c = impl_->live(handle)) {
      c->faults = faults;
      c->rng.seed(faults.seed);
    }
  });
}

void Bled112Emulator::peripheral_left_reach(const BdAddr& address) {
  post([this, address] { impl_->peripheral_left_reach(address); });
}

// The promise is shared because the posted closure may outlive this call. A pulled dongle or a 5 s
// time-out yields default Stats.
Bled112Emulator::Stats Bled112Emulator::stats() {
  auto promise = std::make_shared<std::promise<Stats>>();
  auto future = promise->get_future();
  if (!post([this, promise] { promise->set_value(impl_->snapshot()); })) return Stats{};
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Stats{};
  return future.get();
}

// One pass: inbox, due timers, partial-command check, flush, then poll for input, output space or
// wakes.
void Bled112Emulator::run() {
  auto& impl = *impl_;
  std::array<std::uint8_t, 4096> buffer{};
  while (!stopped_) {
    // Inbox first: posted work may arm timers.
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(inbox_mutex_);
      work.swap(inbox_);
    }
    for (auto& fn : work) fn();
    if (stopped_) return;  // pulled

    // Runs timers in time order. A callback that sets a timer already due gets it run in this same
    // loop.
    while (!impl.timers.empty() && impl.timers.begin()->first <= Clock::now()) {
      auto fn = std::move(impl.timers.begin()->second);
      impl.timers.erase(impl.timers.begin());
      fn();
    }
    // Checked once per pass; the 50 ms poll cap below keeps the check timely.
    impl.check_partial_command();
    impl.flush();

    // With no host on the slave side the master reports a hang-up at once;
    // look again every few milliseconds instead of spinning on it.
    // Timers keep their own precision: on a sped-up link a connection
    // interval is a fraction of a millisecond.
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(impl.host_present ? 100 : 5);
    // Waits no longer than the next timer. Example: a timer due in 2 ms cuts a 100 ms wait to 2
    // ms, and an overdue one gives 0.
    if (!impl.timers.empty()) {
      const std::chrono::nanoseconds until = impl.timers.begin()->first - Clock::now();
      timeout = std::clamp(until, std::chrono::nanoseconds(0), timeout);
    }
    // A half-received packet needs the loop to wake for its time-out even without traffic.
    if (impl.reader.buffered() > 0)
      timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(50));

    std::array<pollfd, 2> fds{};
    fds[0] = {wake_fd_, POLLIN, 0};
    fds[1] = {master_fd_, static_cast<short>(POLLIN | (impl.out.empty() ? 0 : POLLOUT)), 0};
    const int nfds = impl.host_present ? 2 : 1;
    // A master poll without POLLHUP means a host opened the slave side. Bytes from an earlier
    // session are dropped, and the loop restarts with both descriptors polled.
    if (!impl.host_present) {
      pollfd probe{master_fd_, POLLIN, 0};
      if (::poll(&probe, 1, 0) >= 0 && !(probe.revents & POLLHUP)) {
        impl.host_present = true;
        impl.reader.clear();
        impl.out.clear();
        continue;
      }
    }
    // Splits nanoseconds for `ppoll`. Example: 2 500 000 000 ns becomes 2 s and 500 000 000 ns.
    const timespec wait{static_cast<time_t>(timeout.count() / 1000000000),
                        static_cast<long>(timeout.count() % 1000000000)};
    int ready = ::ppoll(fds.data(), static_cast<nfds_t>(nfds), &wait, nullptr);
    // Errors such as an interrupted poll simply start a new pass.
    if (ready < 0) continue;
    // Reads reset the eventfd counter, so later wakes are noticed again.
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (nfds == 2) {
      if (fds[1].revents & POLLIN) {
        // The read result is used only when positive; errors and zero are ignored here.
        ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
        if (n > 0) impl.on_bytes(buffer.data(), static_cast<std::size_t>(n));
      }
      if (fds[1].revents & POLLOUT) impl.flush();
      // Data still waiting is read first; the hang-up takes effect on a pass with no input left.
      if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN)) {
        impl.host_present = false;  // the host closed the port; the dongle keeps its state
        impl.out.clear();
        impl.reader.clear();
      }
    }
  }
}

}  // namespace velmora::sim
