// Data type and bus type helpers of the device model records.
#include "model/vx_model.h"

#include "platform/plat.h"

// Relies on vx_dtype_t being contiguous from INT8 to REAL32, so one range check covers every
// enumerator.
bool vx_dtype_valid(int32_t datatype) { return datatype >= VX_DTYPE_INT8 && datatype <= VX_DTYPE_REAL32; }

uint16_t vx_dtype_bitlen(int32_t datatype) {
  switch (datatype) {
    case VX_DTYPE_INT8:
    case VX_DTYPE_UINT8:
      return 8;
    case VX_DTYPE_INT16:
    case VX_DTYPE_UINT16:
      return 16;
    case VX_DTYPE_INT32:
    case VX_DTYPE_UINT32:
    case VX_DTYPE_REAL32:
      return 32;
    // An unknown type yields 1 rather than 0, so the division in vx_signal_element_count cannot be
    // by zero.
    default:
      vx_log(LOG_TYPE_FATAL, "Unknown data type - bitlen undefined\n");
      return 1;
  }
}

const char* vx_dtype_name_or(int32_t datatype, const char* unknown) {
  // Indexed by vx_dtype_t.
  static constexpr const char* kNames[] = {"INT8", "UINT8", "INT16", "UINT16", "INT32", "UINT32", "REAL32"};
  // Keeps the name table in step with the enumeration: a new data type without a name fails to
  // compile.
  static_assert(sizeof kNames / sizeof kNames[0] == VX_DTYPE_REAL32 + 1);
  return vx_dtype_valid(datatype) ? kNames[datatype] : unknown;
}

const char* vx_dtype_name(int32_t datatype) { return vx_dtype_name_or(datatype, "unknown data type"); }

uint16_t vx_signal_element_count(const vx_signal_t* signal) {
  if (signal == nullptr) return 0;
  // Integer division drops a partial element: a 20-bit UINT8 signal gives 20 / 8 = 2.
  return static_cast<uint16_t>(signal->bitlength / vx_dtype_bitlen(signal->datatype));
}

const char* vx_bustype_name(int32_t bustype) {
  switch (bustype) {
    case VX_BUSTYPE_MOCK: return "Mock";
    case VX_BUSTYPE_PROFINET: return "Profinet";
    case VX_BUSTYPE_ETHERCAT: return "EtherCAT";
    case VX_BUSTYPE_ETHERNETIP: return "EtherNet/IP";
    case VX_BUSTYPE_MODBUS: return "Modbus";
    case VX_BUSTYPE_CCLINK: return "CC-Link";
    default: return "unknown bus type";
  }
}
