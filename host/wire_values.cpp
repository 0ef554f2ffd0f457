/*
 * Withholds argument bytes after any encoding error, and marks a reply body the buffer could not
 * take as an overrun.
 */
#include "host/wire_values.h"

namespace vexa::host {

std::optional<std::span<const uint8_t>> ArgWriter::bytes() const {
  if (!codec_.ok()) return std::nullopt;
  return buffer_.bytes();
}

ReplyReader::ReplyReader(std::span<const uint8_t> body) {
  const bool fits = buffer_.assign(body);
  codec_.set_buffer(&buffer_);
  if (!fits) codec_.update_status(vx::rpc::kBufferOverrun);
}

}  // namespace vexa::host
