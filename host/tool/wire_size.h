// Encoded size of the arguments of each configuration call, so that a
// description whose records would not fit one message of the host link is
// refused before anything is sent.
#pragma once

#include <cstddef>

#include "model/vx_model.h"

namespace vexa::tool {

// A message holds 1024 bytes, 8 of them the header.
inline constexpr size_t kMaxCallArgs = 1016;

size_t device_args_size(const vx_device_cfg_t& device);
size_t slot_args_size(const vx_slot_cfg_t& slot);          // with the slot index
size_t signal_args_size(const vx_signal_t& signal);        // with slot and signal index
size_t param_args_size(const vx_param_t& param);           // with slot and parameter index
size_t bus_args_size(const vx_busconf_t& bus);             // with the bus type

}  // namespace vexa::tool
