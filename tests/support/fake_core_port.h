// A core port for engine tests: records every call in order and keeps its
// own images, parameters and RUNNING flag. With `recording` false it records
// nothing and so allocates nothing itself (allocation counts of a cyclic
// path).
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adapters/core_port.h"

namespace vexa::test {

// A port that moves its data to and from its public vectors, so a test can set them up beforehand
// and inspect them afterwards.
class FakeCorePort final : public vx::CorePort {
 public:
  // Filled only while `recording` is true; each entry is the text of one port call.
  std::vector<std::string> calls;  // "new outputs", "inputs requested", "running 1", "send 3/0", ...
  std::vector<uint8_t> inputs;
  std::vector<uint8_t> outputs;
  // Keyed by {slot, param}. Only keys present here can be read or written.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> params;
  // What with_param_image hands out (two size bytes, then the data part);
  // param_read / param_write keep using `params`.
  std::vector<uint8_t> param_image;
  // Set by set_running whether or not recording is on.
  bool running = false;
  bool recording = true;

  // The calls so far, then forgets them.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  // The call is recorded before the bounds check, so a failed read still shows up. The check tests
  // offset first so that size minus offset cannot wrap. For example, with 4 input bytes, offset 2
  // and 3 wanted, 3 > 2 and the call fails without copying.
  bool read_inputs(size_t offset, std::span<uint8_t> destination) override {
    if (recording) calls.push_back("read inputs " + std::to_string(offset) + "+" + std::to_string(destination.size()));
    if (offset > inputs.size() || destination.size() > inputs.size() - offset) return false;
    // An empty span may carry a null pointer, which memcpy must not be given.
    if (!destination.empty()) std::memcpy(destination.data(), inputs.data() + offset, destination.size());
    return true;
  }
  bool write_outputs(size_t offset, std::span<const uint8_t> source) override {
    if (recording) calls.push_back("write outputs " + std::to_string(offset) + "+" + std::to_string(source.size()));
    if (offset > outputs.size() || source.size() > outputs.size() - offset) return false;
    if (!source.empty()) std::memcpy(outputs.data() + offset, source.data(), source.size());
    return true;
  }
  // Succeeds only when the stored value has exactly (bitlength + 7) / 8 bytes. For example,
  // bitlength 12 needs 2 bytes. Otherwise it returns -1 and leaves destination untouched.
  int32_t param_read(uint16_t slot, uint16_t param, uint16_t bitlength, uint8_t* destination) override {
    if (recording) calls.push_back("param read " + key(slot, param, bitlength));
    const auto it = params.find({slot, param});
    if (it == params.end() || it->second.size() != (bitlength + 7u) / 8u) return -1;
    if (!it->second.empty()) std::memcpy(destination, it->second.data(), it->second.size());
    return 0;
  }
  // Replaces the stored bytes with (bitlength + 7) / 8 bytes from source, so a write can change
  // the stored length. A later read with another bitlength then fails. With bitlength 0 or a null
  // source it keeps the value and still returns 0.
  int32_t param_write(uint16_t slot, uint16_t param, uint16_t bitlength, const uint8_t* source) override {
    if (recording) calls.push_back("param write " + key(slot, param, bitlength));
    const auto it = params.find({slot, param});
    if (it == params.end()) return -1;
    if (bitlength != 0 && source != nullptr) it->second.assign(source, source + (bitlength + 7u) / 8u);
    return 0;
  }
  void set_running(bool on) override {
    running = on;
    if (recording) calls.push_back(on ? "running 1" : "running 0");
  }
  void signal_new_outputs() override {
    if (recording) calls.push_back("new outputs");
  }
  void request_inputs() override {
    if (recording) calls.push_back("inputs requested");
  }
  void send(const vx_message_t& message) override {
    if (recording) calls.push_back("send " + std::to_string(message.id) + "/" + std::to_string(message.error));
  }
  void send_error(uint32_t code) override {
    if (recording) calls.push_back("send error " + std::to_string(code));
  }
  // The callback sees the vector's own bytes for the duration of the call.
  void with_input_image(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access) override {
    if (recording) calls.push_back("input image");
    access(inputs);
  }
  void with_output_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) override {
    if (recording) calls.push_back("output image");
    access(outputs);
  }
  void with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) override {
    if (recording) calls.push_back("param image");
    access(param_image);
  }

 private:
  // Gives text such as "1.3 16" for slot 1, param 3 and 16 bits.
  static std::string key(uint16_t slot, uint16_t param, uint16_t bitlength) {
    return std::to_string(slot) + "." + std::to_string(param) + " " + std::to_string(bitlength);
  }
};

}  // namespace vexa::test
