// The port through which an adapter reaches the core: its images, the
// parameters, the RUNNING status, the data events, messages and errors.
// Engines call only this interface, so their unit tests and fuzz targets run
// them against a recording fake; in the process, ProcessCorePort forwards
// every call to the vx_core_* operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "platform/plat_function_ref.h"

namespace vx {

class CorePort {
 public:
  virtual ~CorePort() = default;

  // Images. Each copy runs under the image's lock; a range that does not
  // lie inside the image copies nothing and returns false.
  // The host's last input frame (the input image), from `offset`.
  virtual bool read_inputs(size_t offset, std::span<uint8_t> destination) = 0;
  // Into the output image the host fetches, at `offset`.
  virtual bool write_outputs(size_t offset, std::span<const uint8_t> source) = 0;

  // Parameters, as vx_core_param_read / vx_core_param_write: 0 or -1; a
  // write marks the parameter written and raises VX_EVENT_PARAM_WRITTEN.
  virtual int32_t param_read(uint16_t slot_index, uint16_t param_index, uint16_t bitlength,
                             uint8_t* destination) = 0;
  virtual int32_t param_write(uint16_t slot_index, uint16_t param_index, uint16_t bitlength,
                              const uint8_t* source) = 0;

  // Sets or clears VX_STATUS_RUNNING.
  virtual void set_running(bool running) = 0;

  // Data events (raised only while the host is connected).
  virtual void signal_new_outputs() = 0;
  virtual void request_inputs() = 0;

  // Messages and errors for the host (vx_send, vx_send_error).
  virtual void send(const vx_message_t& message) = 0;
  virtual void send_error(uint32_t code) = 0;

  // Whole images under their locks, for an engine that touches many places
  // of one image per request and needs them consistent with the host's
  // whole-image copies. `access` runs once, while the lock is held, with the
  // whole image (empty when there is none); it must stay short and must not
  // call back into the port. The parameter image includes its two size
  // bytes; writing it marks nothing (param_write does, outside `access`).
  virtual void with_input_image(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access) = 0;
  virtual void with_output_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) = 0;
  virtual void with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) = 0;
};

// The process's port: forwards to the vx_core_* operations; the images are
// those of `handle` (bounded by its input_size / output_size).
class ProcessCorePort final : public CorePort {
 public:
  explicit ProcessCorePort(const vx_adapter_t* handle) : handle_(handle) {}

  bool read_inputs(size_t offset, std::span<uint8_t> destination) override;
  bool write_outputs(size_t offset, std::span<const uint8_t> source) override;
  int32_t param_read(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, uint8_t* destination) override;
  int32_t param_write(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, const uint8_t* source) override;
  void set_running(bool running) override;
  void signal_new_outputs() override;
  void request_inputs() override;
  void send(const vx_message_t& message) override;
  void send_error(uint32_t code) override;
  void with_input_image(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access) override;
  void with_output_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) override;
  void with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) override;

 private:
  const vx_adapter_t* handle_;
};

}  // namespace vx
