/*
 * Runs one Modbus request PDU against the data model and builds its response in the same buffer.
 * mb_pdu_execute checks the length and hands the PDU to dispatch, which picks a handler by
 * function code; the handler either returns the response length or a negated exception code.
 * mb_pdu_execute then turns a negative result into the two-byte exception response. Handlers read
 * all request fields before they overwrite the buffer with the response.
 */
#include "adapters/modbus/mb_pdu.h"

#include <cstring>

namespace {

// Handler results: >= 0 a response length, < 0 a negated exception code.
using Result = int;

// Exception codes are positive, so negating them keeps them apart from response lengths in one
// int; for example, fail(2) is -2.
constexpr Result fail(uint8_t exception) { return -static_cast<Result>(exception); }

// Reads a big-endian 16-bit field, as every MBAP and PDU field is stored.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Read request (codes 1 to 4) and single writes (5, 6): function code,
// address, quantity or value.
constexpr size_t kFixedRequest = 5;
// Multiple writes (15, 16): function code, address, quantity, byte count.
constexpr size_t kWriteHeader = 6;
// Read/write (23): function code, read address and quantity, write address
// and quantity, byte count.
constexpr size_t kReadWriteHeader = 10;
// Diagnostics: function code and sub-function.
constexpr size_t kDiagnosticsHeader = 3;

// These limits keep each response inside MB_PDU_MAX: 2000 bits pack into 250 bytes and 125
// registers take 250 bytes, plus the function code and byte count makes 252.
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteBits = 1968;
constexpr uint16_t kMaxWriteRegisters = 123;
constexpr uint16_t kMaxReadWriteWrite = 121;
constexpr uint16_t kCoilOn = 0xFF00;
constexpr uint16_t kCoilOff = 0x0000;

// A callback's result as a handler result: 0 stays 0, an exception code is
// passed on, anything else is a failure of the device behind the callback.
Result callback_result(int rc) {
  // A result of -2 passes on as exception 2, while 7 or -300 both become exception 4.
  if (rc == 0) return 0;
  if (rc < 0 && rc >= -255) return rc;
  return fail(MB_EXC_SERVER_DEVICE_FAILURE);
}

// Bytes of `quantity` packed bits, counted in 8 bits.
uint8_t bit_bytes(uint16_t quantity) {
  // Rounds up to whole bytes: 10 bits take 1 + 1 = 2 bytes, 16 bits take 2 and 2000 bits take 250.
  return static_cast<uint8_t>(static_cast<uint8_t>(quantity / 8) + ((quantity % 8) != 0 ? 1 : 0));
}

bool in_range(const mb_area_t& area, uint16_t address, uint16_t quantity) {
  // The sum is taken in 64 bits so it cannot wrap: address 65535 with quantity 2 gives 65537,
  // which is larger than any 16-bit-sized area.
  return uint64_t{address} + quantity <= area.size;
}

// Codes 1 and 2.
Result read_bits(const mb_area_t& area, uint8_t* pdu, size_t length) {
  // The order of the checks decides which exception wins: quantity 0 on an area without get
  // answers 3, not 1.
  if (length < kFixedRequest) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t address = be16(pdu + 1);
  const uint16_t quantity = be16(pdu + 3);
  if (quantity < 1 || quantity > kMaxReadBits) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!in_range(area, address, quantity)) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (!area.get) return fail(MB_EXC_ILLEGAL_FUNCTION);
  const uint8_t count = bit_bytes(quantity);
  std::memset(pdu + 2, 0, count);
  if (const Result rc = callback_result(area.get(address, pdu + 2, quantity)); rc != 0) return rc;
  pdu[1] = count;
  // Clears the unused high bits of the last data byte; for example, quantity 10 gives count 2, and
  // pdu[3] is masked with 0x03.
  if (quantity % 8 != 0) pdu[1 + count] &= static_cast<uint8_t>((1u << (quantity % 8)) - 1);
  return count + 2;
}

// Codes 3 and 4.
Result read_registers(const mb_area_t& area, uint8_t* pdu, size_t length) {
  if (length < kFixedRequest) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t address = be16(pdu + 1);
  const uint16_t quantity = be16(pdu + 3);
  if (quantity < 1 || quantity > kMaxReadRegisters) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!in_range(area, address, quantity)) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (!area.get) return fail(MB_EXC_ILLEGAL_FUNCTION);
  // At most 125 registers, so at most 250 bytes, which fits in uint8_t.
  const uint8_t count = static_cast<uint8_t>(2 * quantity);
  std::memset(pdu + 2, 0, count);
  if (const Result rc = callback_result(area.get(address, pdu + 2, quantity)); rc != 0) return rc;
  pdu[1] = count;
  return count + 2;
}

// Code 5.
Result write_single_coil(const mb_area_t& area, uint8_t* pdu, size_t length) {
  if (length < kFixedRequest) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t address = be16(pdu + 1);
  const uint16_t value = be16(pdu + 3);
  // The value is checked before the address, so a bad value at a bad address answers 3.
  if (value != kCoilOn && value != kCoilOff) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (address >= area.size) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (!area.set) return fail(MB_EXC_ILLEGAL_FUNCTION);
  const uint8_t bit = value == kCoilOn ? 1 : 0;
  if (const Result rc = callback_result(area.set(address, &bit, 1)); rc != 0) return rc;
  // The response is the request's first five bytes unchanged, so returning their length echoes the
  // request.
  return kFixedRequest;
}

// Code 6.
Result write_single_register(const mb_area_t& area, uint8_t* pdu, size_t length) {
  if (length < kFixedRequest) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t address = be16(pdu + 1);
  if (address >= area.size) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (!area.set) return fail(MB_EXC_ILLEGAL_FUNCTION);
  // The two value bytes go to the callback as they are, high byte first, in the register format of
  // mb_area_t.
  if (const Result rc = callback_result(area.set(address, pdu + 3, 1)); rc != 0) return rc;
  return kFixedRequest;
}

// Code 8: only Return Query Data, which echoes the request.
Result diagnostics(uint8_t* pdu, size_t length) {
  if (length < kDiagnosticsHeader) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  // Any sub-function other than 0 answers exception 1; sub-function 0 echoes all `length` bytes,
  // including any data.
  if (be16(pdu + 1) != 0) return fail(MB_EXC_ILLEGAL_FUNCTION);
  return static_cast<Result>(length);
}

// Codes 15 and 16: `max` items at most, `byte_count` bytes for `quantity`.
Result write_multiple(const mb_area_t& area, uint8_t* pdu, size_t length, uint16_t max,
                      uint8_t (*byte_count)(uint16_t)) {
  if (length < kWriteHeader) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t address = be16(pdu + 1);
  const uint16_t quantity = be16(pdu + 3);
  const uint8_t count = pdu[5];
  if (quantity < 1 || quantity > max) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  // The byte count must match the quantity exactly; for example, 10 coils need 2 bytes and 3
  // registers need 6.
  if (count != byte_count(quantity)) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!in_range(area, address, quantity)) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  // The exact length is checked only after the address check, so trailing or missing bytes at a
  // bad address answer 2.
  if (length != size_t{count} + kWriteHeader) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!area.set) return fail(MB_EXC_ILLEGAL_FUNCTION);
  if (const Result rc = callback_result(area.set(address, pdu + kWriteHeader, quantity)); rc != 0) return rc;
  // The response is the function code, address and quantity, which are the request's first five
  // bytes.
  return kFixedRequest;
}

uint8_t register_bytes(uint16_t quantity) { return static_cast<uint8_t>(2 * quantity); }

// Code 23: the write runs first; a failing write skips the read.
Result read_write_registers(const mb_area_t& area, uint8_t* pdu, size_t length) {
  if (length < kReadWriteHeader) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  const uint16_t read_address = be16(pdu + 1);
  const uint16_t read_quantity = be16(pdu + 3);
  const uint16_t write_address = be16(pdu + 5);
  const uint16_t write_quantity = be16(pdu + 7);
  const uint8_t write_count = pdu[9];
  // All checks of the write and then of the read run before either callback, so an invalid read
  // never leaves a write behind.
  if (write_quantity < 1 || write_quantity > kMaxReadWriteWrite) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (write_count != register_bytes(write_quantity)) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!in_range(area, write_address, write_quantity)) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (length != size_t{write_count} + kReadWriteHeader) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!area.set) return fail(MB_EXC_ILLEGAL_FUNCTION);
  if (read_quantity < 1 || read_quantity > kMaxReadRegisters) return fail(MB_EXC_ILLEGAL_DATA_VALUE);
  if (!in_range(area, read_address, read_quantity)) return fail(MB_EXC_ILLEGAL_DATA_ADDRESS);
  if (!area.get) return fail(MB_EXC_ILLEGAL_FUNCTION);
  const Result written = callback_result(area.set(write_address, pdu + kReadWriteHeader, write_quantity));
  if (written != 0) return written;
  const uint8_t count = register_bytes(read_quantity);
  std::memset(pdu + 2, 0, count);
  if (const Result rc = callback_result(area.get(read_address, pdu + 2, read_quantity)); rc != 0) return rc;
  pdu[1] = count;
  return count + 2;
}

// Any other code: the first vendor entry for it.
Result vendor(const mb_iomap_t& iomap, uint8_t* pdu, size_t length) {
  // Only the first entry with a matching code is used: an entry with no handler answers 1, even if
  // a later entry for the same code has a handler.
  for (const mb_vendor_func_t& entry : iomap.vendor_funcs) {
    if (entry.function != pdu[0]) continue;
    if (!entry.handler) return fail(MB_EXC_ILLEGAL_FUNCTION);
    const int rc = entry.handler(pdu, length);
    if (rc < 0) return callback_result(rc);
    // A handler's length of 0 or more than 253 bytes is a device failure, because it cannot be
    // sent.
    if (rc == 0 || rc > static_cast<int>(MB_PDU_MAX)) return fail(MB_EXC_SERVER_DEVICE_FAILURE);
    return rc;
  }
  return fail(MB_EXC_ILLEGAL_FUNCTION);
}

Result dispatch(const mb_iomap_t& iomap, uint8_t* pdu, size_t length) {
  // The caller guarantees that pdu[0] exists, since length is at least 1.
  switch (pdu[0]) {
    case MB_FC_READ_COILS:
      return read_bits(iomap.coils, pdu, length);
    case MB_FC_READ_DISCRETE_INPUTS:
      return read_bits(iomap.discrete_inputs, pdu, length);
    case MB_FC_READ_HOLDING_REGISTERS:
      return read_registers(iomap.holding_registers, pdu, length);
    case MB_FC_READ_INPUT_REGISTERS:
      return read_registers(iomap.input_registers, pdu, length);
    case MB_FC_WRITE_SINGLE_COIL:
      return write_single_coil(iomap.coils, pdu, length);
    case MB_FC_WRITE_SINGLE_REGISTER:
      return write_single_register(iomap.holding_registers, pdu, length);
    case MB_FC_DIAGNOSTICS:
      return diagnostics(pdu, length);
    case MB_FC_WRITE_MULTIPLE_COILS:
      return write_multiple(iomap.coils, pdu, length, kMaxWriteBits, bit_bytes);
    case MB_FC_WRITE_MULTIPLE_REGISTERS:
      return write_multiple(iomap.holding_registers, pdu, length, kMaxWriteRegisters, register_bytes);
    case MB_FC_READ_WRITE_MULTIPLE_REGISTERS:
      return read_write_registers(iomap.holding_registers, pdu, length);
    default:
      return vendor(iomap, pdu, length);
  }
}

}  // namespace

size_t mb_pdu_execute(const mb_iomap_t& iomap, uint8_t* pdu, size_t length) {
  if (pdu == nullptr || length < 1 || length > MB_PDU_MAX) return 0;
  const Result result = dispatch(iomap, pdu, length);
  if (result >= 0) return static_cast<size_t>(result);
  // Sets the high bit of the function code and puts the exception code in pdu[1]; for example,
  // code 3 with fail(2) becomes 0x83, 0x02 with length 2.
  pdu[0] = static_cast<uint8_t>(pdu[0] | 0x80);
  pdu[1] = static_cast<uint8_t>(-result);
  return 2;
}
