// Test-side Modbus encoders, written from the frame layouts (MBAP header:
// transaction id, protocol id, length = unit id + PDU, unit id; all
// big-endian), and a data model that records every callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/modbus/mb_pdu.h"

namespace vexa::test::modbus {

using Bytes = std::vector<uint8_t>;

inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Function code, then two 16-bit fields (address and quantity, or address
// and value): the requests of codes 1 to 6.
inline Bytes pdu_fields(uint8_t function, uint16_t first, uint16_t second) {
  return join({{function}, be16(first), be16(second)});
}

// Codes 15 and 16: address, quantity, byte count, data.
inline Bytes pdu_write_multiple(uint8_t function, uint16_t address, uint16_t quantity, uint8_t count,
                                const Bytes& data) {
  return join({{function}, be16(address), be16(quantity), {count}, data});
}

// Code 23.
inline Bytes pdu_read_write(uint16_t read_address, uint16_t read_quantity, uint16_t write_address,
                            uint16_t write_quantity, uint8_t count, const Bytes& data) {
  return join({{23}, be16(read_address), be16(read_quantity), be16(write_address), be16(write_quantity), {count},
               data});
}

// A whole frame with an explicit length field (to build bad ones).
inline Bytes frame_raw(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit, const Bytes& pdu) {
  return join({be16(transaction), be16(protocol), be16(length), {unit}, pdu});
}

inline Bytes frame(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  return frame_raw(transaction, 0, static_cast<uint16_t>(pdu.size() + 1), unit, pdu);
}

// Registers as big-endian bytes.
inline Bytes regs(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Four areas backed by plain arrays; every callback call is recorded as
// "get hr 0 2" (area, address, quantity). Coils and discrete inputs hold
// one value per item.
struct RecordingModel {
  std::vector<uint8_t> coils, discrete;
  std::vector<uint16_t> holding, input;
  std::vector<std::string> calls;
  int get_result = 0;  // returned by every get
  int set_result = 0;  // returned by every set

  RecordingModel(size_t coil_count, size_t discrete_count, size_t holding_count, size_t input_count)
      : coils(coil_count), discrete(discrete_count), holding(holding_count), input(input_count) {
    for (size_t i = 0; i < coils.size(); ++i) coils[i] = i % 3 == 0;
    for (size_t i = 0; i < discrete.size(); ++i) discrete[i] = i % 2 == 1;
    for (size_t i = 0; i < holding.size(); ++i) holding[i] = static_cast<uint16_t>(0x0100 + i);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>(0x0200 + i);
  }

  mb_area_t bits(std::vector<uint8_t>& items, const std::string& name, bool writable) {
    mb_area_t area;
    area.size = items.size();
    area.get = [this, &items, name](uint16_t address, uint8_t* data, uint16_t quantity) {
      calls.push_back("get " + name + " " + std::to_string(address) + " " + std::to_string(quantity));
      for (uint16_t i = 0; i < quantity; ++i) {
        if (items.at(address + i) != 0) data[i / 8] = static_cast<uint8_t>(data[i / 8] | (1u << (i % 8)));
      }
      return get_result;
    };
    if (writable) {
      area.set = [this, &items, name](uint16_t address, const uint8_t* data, uint16_t quantity) {
        calls.push_back("set " + name + " " + std::to_string(address) + " " + std::to_string(quantity));
        if (set_result != 0) return set_result;
        for (uint16_t i = 0; i < quantity; ++i) items.at(address + i) = (data[i / 8] >> (i % 8)) & 1;
        return 0;
      };
    }
    return area;
  }

  mb_area_t registers(std::vector<uint16_t>& items, const std::string& name, bool writable) {
    mb_area_t area;
    area.size = items.size();
    area.get = [this, &items, name](uint16_t address, uint8_t* data, uint16_t quantity) {
      calls.push_back("get " + name + " " + std::to_string(address) + " " + std::to_string(quantity));
      for (uint16_t i = 0; i < quantity; ++i) {
        data[2 * i] = static_cast<uint8_t>(items.at(address + i) >> 8);
        data[2 * i + 1] = static_cast<uint8_t>(items.at(address + i));
      }
      return get_result;
    };
    if (writable) {
      area.set = [this, &items, name](uint16_t address, const uint8_t* data, uint16_t quantity) {
        calls.push_back("set " + name + " " + std::to_string(address) + " " + std::to_string(quantity));
        if (set_result != 0) return set_result;
        for (uint16_t i = 0; i < quantity; ++i) {
          items.at(address + i) = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
        }
        return 0;
      };
    }
    return area;
  }

  // Coils and holding registers read and write; discrete and input
  // registers read only.
  mb_iomap_t iomap() {
    mb_iomap_t map;
    map.coils = bits(coils, "co", true);
    map.discrete_inputs = bits(discrete, "di", false);
    map.holding_registers = registers(holding, "hr", true);
    map.input_registers = registers(input, "ir", false);
    return map;
  }
};

}  // namespace vexa::test::modbus
