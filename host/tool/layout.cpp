/*
 * Assigns a byte position to every input signal, output signal and parameter, and derives the
 * image sizes. apply_layout places inputs, then outputs, then parameters; the Direction member
 * pointers let one routine serve both signal directions. Signals are packed slot after slot, a
 * given frame_offset must match the packed position, and a given bit length may enlarge a slot.
 * Each image is its data area plus one status byte per signal and must fit both 65535 and
 * kMaxImageBytes. Parameters may lie in any order but must exactly cover the sum of their sizes;
 * the first problem is returned with its JSON path.
 */
#include "host/tool/layout.h"

#include <string>

#include "host/tool/json_fields.h"

namespace vexa::tool {
namespace {

std::string bytes_text(uint32_t first, uint32_t size) {
  // A first byte of 4 and a size of 2 give "bytes 4..5".
  return "bytes " + std::to_string(first) + ".." + std::to_string(first + size - 1);
}

std::string quoted(const std::optional<std::string>& name) { return "\"" + name.value_or("") + "\""; }

struct Direction {
  const char* key;       // "inputs"
  const char* bits_key;  // "input_bitlength"
  const char* image;     // "input"
  std::vector<vx_signal_t> SlotDescription::*signals;
  uint16_t vx_slot_cfg_t::*bitlength;
  std::optional<uint16_t> SlotHints::*bitlength_hint;
  std::vector<std::optional<uint16_t>> SlotHints::*offset_hints;
};

constexpr Direction kInputs{"inputs",
                            "input_bitlength",
                            "input",
                            &SlotDescription::inputs,
                            &vx_slot_cfg_t::input_bitlength,
                            &SlotHints::input_bitlength,
                            &SlotHints::input_offsets};
constexpr Direction kOutputs{"outputs",
                             "output_bitlength",
                             "output",
                             &SlotDescription::outputs,
                             &vx_slot_cfg_t::output_bitlength,
                             &SlotHints::output_bitlength,
                             &SlotHints::output_offsets};

std::optional<DescriptionError> check_image_size(const char* image, uint32_t whole) {
  const std::string what = std::string("the ") + image + " image takes " + std::to_string(whole) + " bytes";
  // The 16-bit limit is checked before the link limit, so each has its own message.
  if (whole > 0xFFFF) return DescriptionError{"slots", what + ", more than 65535"};
  if (whole > kMaxImageBytes) {
    return DescriptionError{"slots", what + "; one call of the host link carries at most " +
                                         std::to_string(kMaxImageBytes)};
  }
  return std::nullopt;
}

// Places the signals of one direction; returns the data size and the
// number of signals through the out parameters.
std::optional<DescriptionError> place_signals(Description& d, const std::vector<SlotHints>& hints,
                                              const Direction& dir, uint16_t& data_size, uint16_t& whole_size) {
  // The cursor runs across all slots; each slot starts where the previous slot's bytes end,
  // including any padding from a bit-length hint.
  uint32_t cursor = 0;
  uint32_t n_signals = 0;
  for (size_t s = 0; s < d.slots.size(); ++s) {
    SlotDescription& slot = d.slots[s];
    const SlotHints& hint = hints[s];
    std::vector<vx_signal_t>& signals = slot.*dir.signals;
    const std::string slot_path = index_path("slots", s);
    const std::string list_path = member_path(slot_path, dir.key);
    const uint32_t slot_start = cursor;
    uint32_t pos = slot_start;
    std::vector<uint32_t> offsets(signals.size());

    for (size_t k = 0; k < signals.size(); ++k) {
      const std::optional<uint16_t> given = (hint.*dir.offset_hints)[k];
      // The error path names frame_offset only when the offset was given, and otherwise names the
      // signal itself.
      const std::string path =
          given ? member_path(index_path(list_path, k), "frame_offset") : index_path(list_path, k);
      // Sizes count whole bytes: bitlength 12 counts as 1 byte.
      const uint32_t size = signals[k].bitlength / 8u;
      const uint32_t offset = given ? *given : pos;
      // The first signal may start after the slot's start, leaving a gap: with a slot starting at
      // 4, an offset of 6 is accepted, while 3 is refused.
      if (offset < slot_start) {
        return DescriptionError{path, bytes_text(offset, size) + " lie before the slot's " + dir.image +
                                          " data, which starts at byte " + std::to_string(slot_start)};
      }
      // Each later signal must start exactly where the previous one ends. After a 2-byte signal at
      // 0, pos is 2: offset 1 overlaps, 3 leaves a gap, and only 2 is accepted.
      if (k > 0 && offset < pos) {
        return DescriptionError{path, bytes_text(offset, size) + " overlap " + index_path(list_path, k - 1) + " " +
                                          quoted(signals[k - 1].name) + " (" +
                                          bytes_text(offsets[k - 1], pos - offsets[k - 1]) + ")"};
      }
      if (k > 0 && offset > pos) {
        return DescriptionError{path, "starts at byte " + std::to_string(offset) + ", but " +
                                          index_path(list_path, k - 1) + " " + quoted(signals[k - 1].name) +
                                          " ends at byte " + std::to_string(pos - 1) +
                                          "; the signals of a slot lie one after the other"};
      }
      offsets[k] = offset;
      pos = offset + size;
    }

    // Without a hint the slot runs up to the end of its last signal, including any gap before the
    // first one; a slot without signals takes 0 bytes.
    uint32_t slot_bytes = signals.empty() ? 0 : pos - slot_start;
    if (const auto bits = hint.*dir.bitlength_hint) {
      // The hint replaces the computed size; every signal must end inside it, and a larger hint
      // leaves padding after the last signal.
      slot_bytes = vx_bytes_of_bits(*bits);
      for (size_t k = 0; k < signals.size(); ++k) {
        const uint32_t size = signals[k].bitlength / 8u;
        if (offsets[k] + size > slot_start + slot_bytes) {
          const std::string held = slot_bytes ? " (" + bytes_text(slot_start, slot_bytes) + ")" : "";
          return DescriptionError{member_path(slot_path, dir.bits_key),
                                  std::to_string(*bits) + " bits" + held + " do not hold " + index_path(list_path, k) +
                                      " " + quoted(signals[k].name) + " (" + bytes_text(offsets[k], size) + ")"};
        }
      }
      slot.cfg.*dir.bitlength = *bits;
    } else {
      // For example, 8192 bytes would need 65536 bits, which does not fit the 16-bit bit length.
      if (slot_bytes * 8u > 0xFFFF) {
        return DescriptionError{slot_path, std::string(dir.image) + " data of " + std::to_string(slot_bytes) +
                                               " bytes needs more than 65535 bits"};
      }
      slot.cfg.*dir.bitlength = static_cast<uint16_t>(slot_bytes * 8u);
    }
    cursor = slot_start + slot_bytes;
    n_signals += static_cast<uint32_t>(signals.size());
    // Offsets fit in 16 bits once the image size has passed its check below;
    // until then keep them in 32 bits.
    for (size_t k = 0; k < signals.size(); ++k) signals[k].frame_offset = static_cast<uint16_t>(offsets[k]);
    // Once past 65535 bytes the size check below fails anyway, so the remaining slots are not
    // placed.
    if (cursor > 0xFFFF) break;
  }
  // The whole image adds one status byte per signal: 10 data bytes and 3 signals give 13.
  if (auto error = check_image_size(dir.image, cursor + n_signals)) return error;
  data_size = static_cast<uint16_t>(cursor);
  whole_size = static_cast<uint16_t>(cursor + n_signals);
  return std::nullopt;
}

struct ParamPlace {
  size_t slot;
  size_t index;
  uint32_t offset;
  uint32_t size;
  std::string path;
};

// Parameter offsets default to right after the previous parameter, across slots. A given offset
// may point anywhere, and the checks below decide whether it fits.
std::optional<DescriptionError> place_params(Description& d, const std::vector<SlotHints>& hints) {
  std::vector<ParamPlace> places;
  uint32_t cursor = 0;
  uint32_t total = 0;
  for (size_t s = 0; s < d.slots.size(); ++s) {
    for (size_t p = 0; p < d.slots[s].params.size(); ++p) {
      const std::optional<uint16_t> given = hints[s].param_offsets[p];
      const std::string param_path = index_path(member_path(index_path("slots", s), "params"), p);
      const uint32_t size = d.slots[s].params[p].bitlength / 8u;
      if (size > kMaxParamBytes) {
        return DescriptionError{member_path(param_path, "bitlength"),
                                "a value of " + std::to_string(size) +
                                    " bytes does not fit one call of the host link (at most " +
                                    std::to_string(kMaxParamBytes) + ")"};
      }
      const uint32_t offset = given ? *given : cursor;
      places.push_back({s, p, offset, size, given ? member_path(param_path, "frame_offset") : param_path});
      cursor = offset + size;
      total += size;
    }
  }
  // total is the sum of all parameter sizes, not the farthest end.
  if (total > 0xFFFF) {
    return DescriptionError{"slots", "the parameter data takes " + std::to_string(total) + " bytes, more than 65535"};
  }
  for (size_t i = 0; i < places.size(); ++i) {
    const ParamPlace& p = places[i];
    // Every parameter must lie inside 0..total-1, and no two may overlap, so together they cover
    // it exactly. With sizes 2 and 2 (total 4), offsets 2 and 0 pass, while offsets 0 and 4 put
    // the second outside.
    if (p.offset + p.size > total) {
      return DescriptionError{p.path, bytes_text(p.offset, p.size) + " lie outside the parameter data (" +
                                          bytes_text(0, total) + ", the sum of all parameter sizes)"};
    }
    for (size_t j = 0; j < i; ++j) {
      const ParamPlace& q = places[j];
      // This is a half-open interval test on offset..offset+size, so adjacent parameters do not
      // overlap and zero-sized ones never do.
      if (p.offset < q.offset + q.size && q.offset < p.offset + p.size) {
        const std::string other = index_path(member_path(index_path("slots", q.slot), "params"), q.index);
        return DescriptionError{p.path, bytes_text(p.offset, p.size) + " overlap " + other + " " +
                                            quoted(d.slots[q.slot].params[q.index].name) + " (" +
                                            bytes_text(q.offset, q.size) + ")"};
      }
    }
  }
  // Offsets are written only after every check has passed.
  for (const ParamPlace& p : places) d.slots[p.slot].params[p.index].frame_offset = static_cast<uint16_t>(p.offset);
  d.sizes.param_data = static_cast<uint16_t>(total);
  return std::nullopt;
}

}  // namespace

std::optional<DescriptionError> apply_layout(Description& description, const std::vector<SlotHints>& hints) {
  // There must be one hint per slot, matched by index.
  if (hints.size() != description.slots.size()) return DescriptionError{"slots", "internal: hints do not match"};
  ImageSizes& sizes = description.sizes;
  // The first error stops the layout. Offsets and bit lengths already written by an earlier pass
  // or slot stay in the description.
  if (auto error = place_signals(description, hints, kInputs, sizes.input_data, sizes.input_whole)) return error;
  if (auto error = place_signals(description, hints, kOutputs, sizes.output_data, sizes.output_whole)) return error;
  return place_params(description, hints);
}

}  // namespace vexa::tool
