// The Modbus adapter's logic: the register table behind the holding
// registers of the server engine's data model, and the connection state.
// It owns no thread, socket or clock and reaches the core only through its
// vx::CorePort, so tests and fuzz targets run it against a fake port.
//
// Register read (the holding registers' get): one request copies its values
// out of each image it touches under that image's lock, once, so a request
// sees one consistent image even while the host copies a whole image in or
// out (a 32-bit value is never torn). A read that touches an input signal
// asks the core for fresh inputs (once, however many requests did).
//
// Register write (the holding registers' set): one request lands all its
// output bytes under one hold of the output lock and all its parameter
// bytes under one hold of the parameter lock. Writes to input signals are
// accepted and ignored. Each register that is the first of a parameter's
// element (the high half of a 32-bit element) marks the parameter written
// through param_write with no data; the core refuses that for arrays (the
// element is shorter than the parameter), and the refusal is ignored. One
// new-outputs event when any output byte was written.
//
// Telling the host: the requests only leave those calls pending (parameter
// marks, new outputs, inputs wanted); raise_events() makes them, and the
// server calls it once the replies to the requests have been sent, so that a
// master's reply never waits on the host link.
//
// Places outside their image (a frame_offset from the host that does not
// fit) read as 0 and take no write.
//
// An 8-bit element sits in the low byte of its register; reads give 0 in
// the high byte, writes keep only the low byte.
//
// Connection: on connect every output status byte becomes 1, then RUNNING
// is set; on disconnect the bytes become 0, then RUNNING is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapters/core_port.h"
#include "adapters/modbus/mb_pdu.h"
#include "adapters/modbus/modbus_registers.h"
#include "model/vx_images.h"
#include "model/vx_model.h"

namespace vx::modbus {

// The parts of the images the adapter may touch.
using vx::model::ImageLayout;
using vx::model::image_layout_of;

class Adapter {
 public:
  // `device` and `port` must outlive the adapter.
  Adapter(const vx_device_t& device, CorePort& port, ImageLayout layout);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The engine's data model: holding registers only, bound to this adapter
  // (which must outlive it); no coils, discrete inputs, input registers or
  // vendor functions.
  mb_iomap_t iomap();

  // Register access, `quantity` registers from `address`, 2 bytes each,
  // high byte first. 0, or -2 (illegal data address) for a range beyond
  // the table, which the engine answers before calling.
  int read_registers(uint16_t address, uint8_t* data, uint16_t quantity);
  int write_registers(uint16_t address, const uint8_t* data, uint16_t quantity);

  // The core calls the requests since the last call left pending, in this
  // order: parameter marks (in register order, each once), new outputs,
  // inputs requested.
  void raise_events();

  // The transport's connection callbacks.
  void on_connect();
  void on_disconnect();

  const std::vector<Register>& table() const { return table_; }

 private:
  void fill_output_status(uint8_t value);

  CorePort& port_;
  const ImageLayout layout_;
  std::vector<Register> table_;
  std::vector<uint8_t> mark_pending_;  // per register: its parameter is to be marked written
  bool marks_pending_ = false;
  bool new_outputs_pending_ = false;
  bool inputs_wanted_pending_ = false;
};

}  // namespace vx::modbus
