// What the EtherNet/IP adapter offers for a device and its configuration:
// the assembly ids as used, the assemblies and the connection points. Pure
// functions of the model, so that the adapter and the device description
// files (EDS) come from the same rules.
#pragma once

#include <cstdint>
#include <vector>

#include "model/vx_images.h"
#include "model/vx_model.h"
#include "stacks/enip/enip_connections.h"

namespace vx::ethernetip {

// The image sizes the assemblies are cut from.
using vx::model::ImageLayout;
using vx::model::image_layout_of;

// Which bytes an assembly is.
enum class AssemblyData : uint8_t {
  kNone,        // no data (heartbeats, or an empty image)
  kInputData,   // the input image's data area
  kOutputData,  // the output image's data area
  kParamData,   // the parameter image after its two size bytes
};

struct AssemblyPlan {
  uint16_t instance = 0;
  AssemblyData data = AssemblyData::kNone;
  uint16_t length = 0;
  bool settable = false;  // an explicit Set of attribute 3 is taken
  bool operator==(const AssemblyPlan&) const = default;
};

// The assembly ids as used: the low 8 bits of the configured ones.
struct AssemblyIds {
  uint16_t input = 0;
  uint16_t output = 0;
  uint16_t config = 0;
  uint16_t input_only = 0;
  uint16_t listen_only = 0;
};

inline AssemblyIds assembly_ids_of(const vx_ethernetip_config_t& config) {
  return {static_cast<uint16_t>(config.input_assembly_id & 0xFF), static_cast<uint16_t>(config.output_assembly_id & 0xFF),
          static_cast<uint16_t>(config.config_assembly_id & 0xFF),
          static_cast<uint16_t>(config.input_only_assembly_id & 0xFF),
          static_cast<uint16_t>(config.listen_only_assembly_id & 0xFF)};
}

// The assemblies to create, in order: input, output, configuration, then
// the input-only and listen-only heartbeats (only with input data).
inline std::vector<AssemblyPlan> plan_assemblies(const AssemblyIds& ids, const ImageLayout& layout,
                                                 uint16_t param_data) {
  std::vector<AssemblyPlan> list;
  const bool inputs = layout.input_data > 0;
  const bool outputs = layout.output_data > 0;
  list.push_back({ids.input, inputs ? AssemblyData::kInputData : AssemblyData::kNone, layout.input_data, false});
  list.push_back({ids.output, outputs ? AssemblyData::kOutputData : AssemblyData::kNone, layout.output_data, outputs});
  const bool params = param_data > 0;
  list.push_back({ids.config, params ? AssemblyData::kParamData : AssemblyData::kNone, param_data, params});
  if (inputs) {
    list.push_back({ids.input_only, AssemblyData::kNone, 0, false});
    list.push_back({ids.listen_only, AssemblyData::kNone, 0, false});
  }
  return list;
}

// The connection points to configure (index 0 each), in order: exclusive
// owner (only with output data), then input only and listen only (only
// with input data).
inline std::vector<enip::ConnectionPoint> plan_connection_points(const AssemblyIds& ids, const ImageLayout& layout) {
  std::vector<enip::ConnectionPoint> points;
  if (layout.output_data > 0) points.push_back({enip::PointKind::kExclusiveOwner, ids.output, ids.input, ids.config});
  if (layout.input_data > 0) {
    points.push_back({enip::PointKind::kInputOnly, ids.input_only, ids.input, ids.config});
    points.push_back({enip::PointKind::kListenOnly, ids.listen_only, ids.input, ids.config});
  }
  return points;
}

}  // namespace vx::ethernetip
