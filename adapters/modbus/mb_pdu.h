// The Modbus data model and the execution of one request PDU against it.
//
// mb_pdu_execute is a pure function of (data model, request PDU): it runs the
// checks of the request's function code in their fixed order, calls the
// area's callback, and builds the response PDU in the request's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Largest PDU of Modbus TCP (function code and data), the size of the buffer
// every request and response PDU lives in.
constexpr size_t MB_PDU_MAX = 253;

// Exception codes of a response PDU.
enum : uint8_t {
  MB_EXC_ILLEGAL_FUNCTION = 1,
  MB_EXC_ILLEGAL_DATA_ADDRESS = 2,
  MB_EXC_ILLEGAL_DATA_VALUE = 3,
  MB_EXC_SERVER_DEVICE_FAILURE = 4,
};

// Public function codes the engine executes itself; every other code goes to
// the vendor table.
enum : uint8_t {
  MB_FC_READ_COILS = 1,
  MB_FC_READ_DISCRETE_INPUTS = 2,
  MB_FC_READ_HOLDING_REGISTERS = 3,
  MB_FC_READ_INPUT_REGISTERS = 4,
  MB_FC_WRITE_SINGLE_COIL = 5,
  MB_FC_WRITE_SINGLE_REGISTER = 6,
  MB_FC_DIAGNOSTICS = 8,
  MB_FC_WRITE_MULTIPLE_COILS = 15,
  MB_FC_WRITE_MULTIPLE_REGISTERS = 16,
  MB_FC_READ_WRITE_MULTIPLE_REGISTERS = 23,
};

// One data area.
struct mb_area_t {
  uint64_t size = 0;  // items; valid addresses 0..size-1
  // 0, or a negative Modbus exception code (-2 -> exception 2, ...). Empty:
  // the area cannot be read / written. Register areas: 2 bytes per register,
  // high byte first, as in the PDU. Bit areas: packed, least significant bit
  // first (item address + i is bit i % 8 of byte i / 8).
  std::function<int(uint16_t address, uint8_t* data, uint16_t quantity)> get;
  std::function<int(uint16_t address, const uint8_t* data, uint16_t quantity)> set;
};

// A handler for a function code the engine does not execute itself. It gets
// the request PDU (`length` bytes in a buffer of MB_PDU_MAX) and writes the
// response into the same buffer; it returns the response length (1 to
// MB_PDU_MAX) or a negative exception code.
struct mb_vendor_func_t {
  uint8_t function = 0;
  std::function<int(uint8_t* pdu, uint64_t length)> handler;
};

// The data model. The engine only reads it; its callbacks run on the
// engine's thread, one at a time.
struct mb_iomap_t {
  mb_area_t coils, discrete_inputs, holding_registers, input_registers;
  std::vector<mb_vendor_func_t> vendor_funcs;
};

// Executes the request PDU (`length` bytes, 1 to MB_PDU_MAX, in a buffer of
// MB_PDU_MAX bytes) and builds the response in place; returns the response
// PDU length, exception responses (function code | 0x80, exception code;
// length 2) already applied. A length outside 1..MB_PDU_MAX returns 0: there
// is nothing to answer.
//
// A request too short to carry the fields of its function code answers
// exception 3. A callback result that is not 0 or an exception code
// (-1..-255), and a vendor handler's length outside 1..MB_PDU_MAX, answer
// exception 4.
size_t mb_pdu_execute(const mb_iomap_t& iomap, uint8_t* pdu, size_t length);
