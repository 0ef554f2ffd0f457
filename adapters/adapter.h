// The handle of the active fieldbus adapter. Every adapter's handle begins
// with these members; whatever follows is the adapter's own.
#pragma once

#include <cstdint>

struct vx_adapter_t {
  uint8_t* inputs = nullptr;   // whole input image (data area and status bytes)
  uint8_t* outputs = nullptr;  // whole output image
  // Called on the host link thread with 1 when the host is lost while
  // CONNECTED is set; may be absent.
  void (*on_host_lost)(int32_t lost) = nullptr;
};
