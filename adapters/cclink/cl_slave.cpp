// The cyclic side of the slave engine: request checks, station assignment,
// the state machine, data exchange, link time-out and error reports; and
// the entry points of cl_slave.h.
#include <algorithm>
#include <cstring>

#include "adapters/cclink/cl_engine.h"

using namespace cl;

namespace {

// ---- reports to the user ------------------------------------------------------------

void set_state_values(cl_slave_t& e, const MasterStateValues& v) {
  // Reports only changes, so a run of cyclic requests with unchanged values calls the user once.
  if (v == e.last_master_state) return;
  e.last_master_state = v;
  if (!e.cfg.master_state_ind) return;
  // Connected with version 2 and bits 0x0002 gives running false and stopped_by_error true; under
  // version 1 stopped_by_error is never set.
  const bool running = v.connected && (v.notification_bits & 0x0001) != 0;
  const bool stopped_by_error = v.connected && v.protocol_version == 2 && (v.notification_bits & 0x0001) == 0 &&
                                (v.notification_bits & 0x0002) != 0;
  e.cfg.master_state_ind(&e, e.cfg.cb_arg, v.connected, running, stopped_by_error, v.protocol_version,
                         v.notification_bits);
}

// Every report restarts the hold; a report of the type of the previous one
// while the hold runs is not passed on.
void report_error(cl_slave_t& e, cl_error_t type, uint32_t info, uint16_t value) {
  // `held` is taken before the restart, so a repeat keeps extending the hold: one type reported at
  // 0, 800 and 1700 ms passes only the first; a repeat at 2800 ms passes again. A different type
  // always passes.
  const bool held = e.hold_timer.active(e.now_ns) && e.have_last_error && e.last_error == type;
  e.hold_timer.start(e.now_ns, kErrorHoldNs);
  e.have_last_error = true;
  e.last_error = type;
  if (!held && e.cfg.error_ind) e.cfg.error_ind(&e, e.cfg.cb_arg, type, info, value);
}

// ---- responses --------------------------------------------------------------------------

void respond(cl_slave_t& e, bool data, uint16_t cyclic_end_code) {
  const CyclicRequest& r = *e.request;
  const cl_datagram_t& d = *e.arrival->datagram;
  // The size follows the configured station count, not the master's total.
  const size_t size = rsp::frame_size(e.cfg.num_occupied_stations);
  uint8_t* out = add_send(e, e.arrival->netif.ipv4, CL_CYCLIC_PORT, d.ifindex, d.source_ip, d.source_port, size);
  // Null only when the outbox is full; the response is then dropped.
  if (out == nullptr) return;
  // The empty frame keeps the zeros written by on_start, since only data_frame's areas are handed
  // to the user through cl_slave_rx_area and cl_slave_rwr_area.
  std::memcpy(out, data ? e.data_frame.data() : e.empty_frame.data(), size);
  ResponseFields fields;
  fields.cyclic_end_code = cyclic_end_code;
  fields.app_status = e.slave_app_status;
  fields.error_code = e.slave_error_code;
  fields.local_info = e.slave_local_info;
  fields.slave_ip = e.arrival->netif.ipv4;
  fields.group = r.group;
  fields.sequence = r.sequence;
  set_cyclic_response_fields(out, fields);
}

// ---- state machine -----------------------------------------------------------------------

using Handler = cl_event_t (*)(cl_slave_t&);

cl_event_t on_start(cl_slave_t& e) {
  e.link_timer.stop();
  e.hold_timer.stop();
  e.have_last_error = false;
  e.received.fill(0);
  e.last_master_state = {};
  e.slave_error_code = 0;
  e.slave_local_info = 0;
  e.slave_app_status = 1;
  init_cyclic_response(e.data_frame.data(), e.cfg.num_occupied_stations, e.cfg.vendor_code, e.cfg.model_code,
                       e.cfg.equipment_ver);
  init_cyclic_response(e.empty_frame.data(), e.cfg.num_occupied_stations, e.cfg.vendor_code, e.cfg.model_code,
                       e.cfg.equipment_ver);
  return CL_EVENT_NONE;
}

cl_event_t on_accept_master(cl_slave_t& e) {
  const CyclicRequest& r = *e.request;
  e.master.ip = r.master_ip;
  e.master.parameter_id = r.parameter_id;
  e.master.group = r.group;
  e.master.timeout_value = r.timeout_value;
  e.master.timeout_count = r.timeout_count;
  e.master.total_stations = r.total_stations;
  std::memcpy(e.master.clock.data(), r.master_clock, e.master.clock.size());
  e.master.protocol_version = r.protocol_version;
  // Zero fields fall back to 500 ms and 3: 0/0 gives 1500 ms, 200 ms with count 5 gives 1 s.
  const uint64_t value_ms = r.timeout_value != 0 ? r.timeout_value : 500;
  const uint64_t count = r.timeout_count != 0 ? r.timeout_count : 3;
  e.link_period_ns = value_ms * count * kNsPerMs;
  e.link_timer.start(e.now_ns, e.link_period_ns);
  // first_station was set by assign_stations just before this transition.
  if (e.cfg.connect_ind) e.cfg.connect_ind(&e, e.cfg.cb_arg, e.master.ip, e.master.group, e.master.first_station);
  set_state_values(e, {true, r.protocol_version, r.notification_bits});
  // The follow-up event makes dispatch exchange this same request through on_exchange in
  // CL_STATE_CYCLIC.
  return CL_EVENT_CYCLIC_REQUEST;
}

cl_event_t on_exchange(cl_slave_t& e) {
  const CyclicRequest& r = *e.request;
  const unsigned first = e.master.first_station;
  const unsigned m = e.cfg.num_occupied_stations;
  const unsigned n = r.total_stations;
  // The slave's stations must lie inside the master's table: first 15 with 2 stations and n 16
  // passes; first 16 with 2 stations gives 17 > 16 and is dropped without a response.
  if (n < 1 || n > kMaxMasterStations || n < m || first < 1 || first + m - 1 > kMaxMasterStations ||
      first + m - 1 > n) {
    return CL_EVENT_NONE;
  }
  // Activity of all the slave's stations is taken from the first station's bit in cyclic_state.
  const bool active = r.station_active(first);
  uint8_t* ry = e.received.data();
  uint8_t* rww = e.received.data() + kRyBytes * kMaxOccupied;
  for (unsigned i = 0; i < m; ++i) {
    if (active) {
      std::memcpy(ry + kRyBytes * i, r.ry(first + i), kRyBytes);
      std::memcpy(rww + kRwwBytes * i, r.rww(first + i), kRwwBytes);
    } else {
      std::memset(ry + kRyBytes * i, 0, kRyBytes);
      std::memset(rww + kRwwBytes * i, 0, kRwwBytes);
    }
  }
  std::memcpy(e.master.clock.data(), r.master_clock, e.master.clock.size());
  set_state_values(e, {true, r.protocol_version, r.notification_bits});
  // The user reads RY/RWw and fills RX/RWr here, before respond copies data_frame.
  if (e.cfg.cyclic_ind) e.cfg.cyclic_ind(&e, e.cfg.cb_arg);
  respond(e, active, kCyclicOk);
  // The link time-out restarts only after an accepted exchange.
  e.link_timer.start(e.now_ns, e.link_period_ns);
  if (e.cfg.cyclic_done_ind) e.cfg.cyclic_done_ind(&e, e.cfg.cb_arg);
  return CL_EVENT_NONE;
}

cl_event_t on_other_master(cl_slave_t& e) {
  report_error(e, CL_ERROR_MASTER_DUPLICATION, e.request->master_ip, 0);
  respond(e, false, kCyclicOtherMaster);
  return CL_EVENT_NONE;
}

cl_event_t on_wrong_station_count(cl_slave_t& e) {
  respond(e, false, kCyclicWrongStationCount);
  return CL_EVENT_NONE;
}

struct Transition {
  cl_state_t state;
  cl_event_t event;
  cl_state_t next;
  Handler handler;
};

// dispatch uses the last row matching state and event; a pair not listed is ignored. The time-out
// row has no handler: its work is done by exit_state and enter_state.
constexpr Transition kTransitions[] = {
    {CL_STATE_INIT, CL_EVENT_START, CL_STATE_WAIT_MASTER, on_start},
    {CL_STATE_WAIT_MASTER, CL_EVENT_NEW_MASTER, CL_STATE_CYCLIC, on_accept_master},
    {CL_STATE_WAIT_MASTER, CL_EVENT_WRONG_STATION_COUNT, CL_STATE_WAIT_MASTER, on_wrong_station_count},
    {CL_STATE_CYCLIC, CL_EVENT_NEW_MASTER, CL_STATE_CYCLIC, on_accept_master},
    {CL_STATE_CYCLIC, CL_EVENT_CYCLIC_REQUEST, CL_STATE_CYCLIC, on_exchange},
    {CL_STATE_CYCLIC, CL_EVENT_OTHER_MASTER, CL_STATE_CYCLIC, on_other_master},
    {CL_STATE_CYCLIC, CL_EVENT_WRONG_STATION_COUNT, CL_STATE_WAIT_MASTER, on_wrong_station_count},
    {CL_STATE_CYCLIC, CL_EVENT_LINK_TIMEOUT, CL_STATE_WAIT_MASTER, nullptr},
};

void exit_state(cl_slave_t& e, cl_state_t state) {
  // disconnect_ind fires on any exit from CL_STATE_CYCLIC, before the new state's handler runs.
  if (state == CL_STATE_CYCLIC && e.cfg.disconnect_ind) e.cfg.disconnect_ind(&e, e.cfg.cb_arg);
}

void enter_state(cl_slave_t& e, cl_state_t state) {
  if (state != CL_STATE_WAIT_MASTER) return;
  // enter_state runs after the handler, so on_wrong_station_count still sees the master record it
  // answers for.
  e.master = {};
  e.link_timer.stop();
  set_state_values(e, {});
}

// Order for each event: exit old state, set state, run handler, enter new state, state_ind; the
// handler's return is dispatched next. NEW_MASTER in WAIT_MASTER thus runs on_accept_master,
// reports CL_STATE_CYCLIC, then exchanges the request.
void dispatch(cl_slave_t& e, cl_event_t event) {
  while (event != CL_EVENT_NONE) {
    const Transition* row = nullptr;
    for (const Transition& t : kTransitions) {
      if (t.state == e.state && t.event == event) row = &t;
    }
    if (row == nullptr) return;
    const bool changed = row->next != e.state;
    if (changed) exit_state(e, e.state);
    e.state = row->next;
    const cl_event_t follow_up = row->handler ? row->handler(e) : CL_EVENT_NONE;
    if (changed) {
      enter_state(e, e.state);
      if (e.cfg.state_ind) e.cfg.state_ind(&e, e.cfg.cb_arg, e.state);
    }
    event = follow_up;
  }
}

// ---- cyclic requests ---------------------------------------------------------------------

// Works out this slave's first station from the station table.
void assign_stations(cl_slave_t& e) {
  const CyclicRequest& r = *e.request;
  const uint32_t local = e.arrival->netif.ipv4;
  unsigned first = 0;
  unsigned count = 0;
  bool in_run = false;
  // The run is our IP followed by 0xFFFFFFFF entries: for the table [A, L, 0xFFFFFFFF, 0xFFFFFFFF,
  // B] with local L, first is 2 and count 3.
  for (unsigned s = 1; s <= r.total_stations; ++s) {
    const uint32_t ip = r.station_ip(s);
    if (ip == local) {
      if (first != 0) return;  // listed twice: invalid
      first = s;
      count = 1;
      in_run = true;
    } else if (in_run && ip == 0xFFFFFFFF) {
      ++count;
    } else {
      in_run = false;
    }
  }
  if (first == 0) return;
  // A count mismatch answers with the wrong-station-count end code and, from CL_STATE_CYCLIC,
  // drops back to CL_STATE_WAIT_MASTER.
  if (count != e.cfg.num_occupied_stations) {
    report_error(e, CL_ERROR_WRONG_NUMBER_OCCUPIED, 0, static_cast<uint16_t>(count));
    dispatch(e, CL_EVENT_WRONG_STATION_COUNT);
    return;
  }
  const bool active = r.station_active(first);
  // While waiting, an active bit means the station is already exchanging with another slave; in
  // CL_STATE_CYCLIC, reassignment is accepted only from the current master with the bit clear.
  if (e.state == CL_STATE_WAIT_MASTER) {
    if (active) {
      report_error(e, CL_ERROR_SLAVE_DUPLICATION, 0, 0);
      return;
    }
  } else if (r.master_ip != e.master.ip || active) {
    return;
  }
  e.master.first_station = static_cast<uint16_t>(first);
  dispatch(e, CL_EVENT_NEW_MASTER);
}

void cyclic_deliver(cl_slave_t& e, const cl_datagram_t& d) {
  // Too short, from address 0, or arrived on an interface without a known IPv4 address: dropped
  // without reply.
  if (d.data.size() < req::kHeaderSize || d.source_ip == 0) return;
  Arrival arrival;
  arrival.datagram = &d;
  if (!e.netif->lookup(d.ifindex, &arrival.netif) || arrival.netif.ipv4 == 0) return;
  CyclicRequest r;
  if (!parse_cyclic_request(d.data, &r) || r.master_ip != d.source_ip) return;
  if (e.state == CL_STATE_INIT) return;
  // Both point to locals of this call and are cleared before it returns.
  e.request = &r;
  e.arrival = &arrival;
  if (e.state == CL_STATE_WAIT_MASTER) {
    assign_stations(e);
  } else if (r.master_ip != e.master.ip) {
    dispatch(e, CL_EVENT_OTHER_MASTER);
  } else if (r.parameter_id != e.master.parameter_id || r.sequence == 0) {
    assign_stations(e);
  } else if (r.group != e.master.group) {
    // another group of the same master: not ours
  } else if (e.master.first_station >= 1 && e.master.first_station <= r.total_stations) {
    const uint32_t entry = r.station_ip(e.master.first_station);
    // The table entry must still name this interface's address, or the request is ignored.
    if (entry != 0 && entry == arrival.netif.ipv4) dispatch(e, CL_EVENT_CYCLIC_REQUEST);
  }
  e.request = nullptr;
  e.arrival = nullptr;
}

// Emptying the outbox here ends the validity of the previous call's sends.
void begin_call(cl_slave_t& e, uint64_t now_ns) {
  e.send_count = 0;
  e.ip_change_issued = false;
  e.now_ns = now_ns;
}

cl_slave_output_t end_call(cl_slave_t& e) {
  cl_slave_output_t out;
  // The spans point into the engine's buffers and stay valid only until the next entry call.
  out.sends = std::span<const cl_send_t>(e.sends.data(), e.send_count);
  out.ip_change = e.ip_change_issued ? &e.ip_change.change : nullptr;
  uint64_t next = UINT64_MAX;
  // UINT64_MAX when no timer runs.
  for (const Timer* t : {&e.link_timer, &e.hold_timer, &e.search_timer, &e.window_timer}) {
    if (t->running) next = std::min(next, t->deadline_ns);
  }
  out.next_deadline_ns = next;
  return out;
}

}  // namespace

namespace cl {

uint8_t* add_send(cl_slave_t& e, uint32_t from_ip, uint16_t from_port, uint32_t ifindex, uint32_t to_ip,
                  uint16_t to_port, size_t size) {
  // Rejects a full outbox or a datagram larger than a buffer.
  if (e.send_count >= kOutboxSlots || size > kMaxDatagram) return nullptr;
  const size_t slot = e.send_count++;
  uint8_t* buffer = e.send_buffers[slot].data();
  e.sends[slot] = cl_send_t{from_ip, from_port, ifindex, to_ip, to_port, std::span<const uint8_t>(buffer, size)};
  return buffer;
}

}  // namespace cl

void cl_slave_deleter::operator()(cl_slave_t* engine) const { delete engine; }

cl_slave_ptr cl_slave_init(const cl_slave_cfg_t& cfg, cl_netif_t& netif, uint64_t now_ns) {
  // Rejects station counts outside 1..kMaxOccupied, and a nonzero ip_addr at or above 0xDFFFFFFF.
  if (cfg.num_occupied_stations < 1 || cfg.num_occupied_stations > kMaxOccupied) return nullptr;
  if (cfg.ip_addr != 0 && cfg.ip_addr >= 0xDFFFFFFF) return nullptr;
  cl_slave_ptr engine(new cl_slave_t);
  engine->cfg = cfg;
  engine->netif = &netif;
  // Sets the engine time and an empty outbox before the start transition runs.
  begin_call(*engine, now_ns);
  dispatch(*engine, CL_EVENT_START);
  return engine;
}

cl_slave_output_t cl_slave_deliver(cl_slave_t* e, const cl_datagram_t& d, uint64_t now_ns) {
  begin_call(*e, now_ns);
  // Expired SLMP timers act before the new datagram on every entry point.
  slmp_timers(*e, now_ns);
  if (d.port == CL_CYCLIC_PORT) {
    cyclic_deliver(*e, d);
  } else if (d.port == CL_SLMP_PORT || d.port == CL_SLMP_ALT_PORT) {
    slmp_deliver(*e, d, now_ns);
    slmp_timers(*e, now_ns);  // a node search answered without delay goes out now
  }
  return end_call(*e);
}

cl_slave_output_t cl_slave_periodic(cl_slave_t* e, uint64_t now_ns) {
  begin_call(*e, now_ns);
  slmp_timers(*e, now_ns);
  // The time-out leaves CL_STATE_CYCLIC, so disconnect_ind, cleared state values and state_ind
  // follow.
  if (e->link_timer.expired(now_ns)) {
    e->link_timer.stop();
    dispatch(*e, CL_EVENT_LINK_TIMEOUT);
  }
  // Stopped only so it no longer counts toward next_deadline_ns.
  if (e->hold_timer.expired(now_ns)) e->hold_timer.stop();
  return end_call(*e);
}

cl_slave_output_t cl_slave_ip_change_done(cl_slave_t* e, bool ok, uint64_t now_ns) {
  begin_call(*e, now_ns);
  slmp_timers(*e, now_ns);
  slmp_ip_change_done(*e, ok);
  return end_call(*e);
}

uint8_t* cl_slave_rx_area(cl_slave_t* e) {
  // The data area holds the RWr of every occupied station first, then RX: with 2 stations, RX
  // begins at kData + 2 * kRwrBytes.
  return e->data_frame.data() + rsp::kData + kRwrBytes * e->cfg.num_occupied_stations;
}
uint8_t* cl_slave_rwr_area(cl_slave_t* e) { return e->data_frame.data() + rsp::kData; }
const uint8_t* cl_slave_ry_area(const cl_slave_t* e) { return e->received.data(); }
// received holds RY for kMaxOccupied stations, then RWw.
const uint8_t* cl_slave_rww_area(const cl_slave_t* e) { return e->received.data() + kRyBytes * kMaxOccupied; }
// Takes effect in the next response built.
void cl_slave_set_error_code(cl_slave_t* e, uint16_t code) { e->slave_error_code = code; }
cl_state_t cl_slave_state(const cl_slave_t* e) { return e->state; }
const cl_slave_cfg_t& cl_slave_cfg(const cl_slave_t* e) { return e->cfg; }
