/*
 * Runs vexa-host from parsed options to an exit code. It handles help and version, loads and
 * checks the description, then either exports device files or connects to the core, brings it up
 * and runs the data cycle. Every check that ends with kExitUsage is made before any connection is
 * opened. Once connected, leave_core runs whatever run_connected returns. A stop requested while
 * connecting or during bring-up ends with kExitOk, not an error.
 */
#include "host/tool/app.h"

#include <cstdio>

#include "host/tool/bus_parser.h"
#include "host/tool/data_cycle.h"
#include "host/tool/description_parser.h"
#include "host/tool/export_files.h"
#include "host/tool/images.h"
#include "host/tool/names.h"
#include "host/tool/options.h"
#include "host/tool/stop_signals.h"

#ifndef VEXA_VERSION
#define VEXA_VERSION "unknown"
#endif

namespace vexa::tool {
namespace {

// Sums the sizes of one signal list over all slots; `list` picks the inputs or the outputs through
// a member pointer.
size_t count(const Description& d, std::vector<vx_signal_t> SlotDescription::*list) {
  size_t n = 0;
  for (const auto& slot : d.slots) n += (slot.*list).size();
  return n;
}

size_t param_count(const Description& d) {
  size_t n = 0;
  for (const auto& slot : d.slots) n += slot.params.size();
  return n;
}

// A description without a bus section counts as the mock bus.
int32_t bus_type(const Description& d) { return d.bus ? d.bus->bustype : VX_BUSTYPE_MOCK; }

void print_summary(std::ostream& out, const Description& d) {
  out << "device \"" << d.device.name << "\": " << d.slots.size() << " slots, " << count(d, &SlotDescription::inputs)
      << " inputs, " << count(d, &SlotDescription::outputs) << " outputs, " << param_count(d)
      << " parameters; input image " << d.sizes.input_whole << " bytes, output image " << d.sizes.output_whole
      << " bytes, parameter data " << d.sizes.param_data << " bytes; bus " << bus_type_name(bus_type(d)) << '\n';
}

void print_stats(std::ostream& out, const CycleStats& stats) {
  char elapsed[32];
  // The count is taken as milliseconds, so 12345 prints as "12.3".
  std::snprintf(elapsed, sizeof elapsed, "%.1f", static_cast<double>(stats.elapsed.count()) / 1000.0);
  out << "summary: " << stats.cycles << " cycles, " << stats.notifications << " notifications, " << stats.reconnects
      << " reconnects, " << elapsed << " s\n";
}

// Everything after the first connect: bring-up and the data cycle. The
// caller leaves the core afterwards, whatever the outcome.
int run_connected(CoreLink& link, const Description& d, Mailbox& mailbox, const Options& o, Bytes inputs,
                  const SessionTimes& times, std::ostream& out, std::ostream& err) {
  bool configured_before = false;
  if (auto error = bring_up(link, d, mailbox, times, o.activate, inputs, configured_before)) {
    // A failure caused by a stop request is an ordinary exit, not a core error.
    if (mailbox.stop_requested()) return kExitOk;
    err << "vexa-host: " << *error << '\n';
    return kExitCore;
  }
  if (configured_before) {
    out << "the core is configured already; configuration skipped\n";
  } else {
    out << "configured" << (o.activate ? " and activated" : " (not activated)") << '\n';
  }
  // Without activation the data cycle is not run.
  if (!o.activate) return kExitOk;
  out << std::flush;

  CycleOptions cycle;
  cycle.inputs = std::move(inputs);
  cycle.cycles = o.cycles;
  cycle.duration = o.duration;
  cycle.show_outputs = o.show_outputs;
  cycle.verbose = o.verbose;
  cycle.reconnect_limit = o.reconnect_limit;
  cycle.session = times;
  DataCycle data_cycle(link, d, mailbox, out, cycle);
  // The status is read once before the cycle starts and handed to it as already known. If the read
  // gets nothing, the cycle starts without a known status.
  if (const auto status = link.get_status()) {
    out << "status: " << status_text(status->status) << '\n' << std::flush;
    data_cycle.set_known_status(status->status);
  }
  const auto error = data_cycle.run();
  // Statistics are printed even when the cycle ends with an error.
  print_stats(out, data_cycle.stats());
  if (error) {
    err << "vexa-host: " << *error << '\n';
    return kExitCore;
  }
  return kExitOk;
}

}  // namespace

int run_host_tool(std::span<const std::string_view> args, const char* env_port, std::ostream& out, std::ostream& err) {
  const OptionsResult parsed = parse_options(args, env_port);
  if (!parsed.options) {
    err << "vexa-host: " << parsed.error << "\n" << usage_text();
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  if (o.help) {
    out << usage_text();
    return kExitOk;
  }
  if (o.version) {
    out << "vexa-host " << VEXA_VERSION << '\n';
    return kExitOk;
  }

  const ParseResult loaded = load_description(o.description_file);
  if (!loaded.description) {
    err << format_error(o.description_file, loaded.error) << '\n';
    return kExitUsage;
  }
  const Description& d = *loaded.description;
  if (o.export_dir) {
    // Exporting ends the run here, without contacting the core.
    return export_device_files(d, o.description_file, *o.export_dir, vexa::devfiles::date_now(), out, err);
  }
  // Refused before connecting, so the core is never asked to activate a bus it cannot run.
  if (o.activate && bus_type(d) == VX_BUSTYPE_ETHERCAT) {
    err << format_error(o.description_file, {"bus.type", "EtherCAT has no adapter in the core, so activation would "
                                                         "fail; use --no-activate to configure only"})
        << '\n';
    return kExitUsage;
  }
  Bytes inputs = build_input_image(d);
  // A valid hex image replaces the image built from the description; an invalid one ends the run
  // with kExitUsage.
  if (o.inputs_hex) {
    std::string why;
    const auto image = input_image_from_hex(*o.inputs_hex, d, why);
    if (!image) {
      err << "vexa-host: --inputs: " << why << '\n';
      return kExitUsage;
    }
    inputs = *image;
  }
  print_summary(out, d);

  Mailbox mailbox;
  StopSignals stop(mailbox);  // before the link starts its reader thread
  const auto link = make_client_link(o.host, o.port);
  // Each notification from the link's thread only posts to the mailbox, which the bring-up and the
  // data cycle read.
  link->set_notification_handler([&mailbox] { mailbox.post(); });

  SessionTimes times;
  if (!connect_core(*link, mailbox, times.connect)) {
    if (mailbox.stop_requested()) return kExitOk;
    err << "vexa-host: cannot connect to the core at " << o.host << ':' << o.port << '\n';
    return kExitCore;
  }
  out << "connected to " << o.host << ':' << o.port << '\n' << std::flush;

  const int status = run_connected(*link, d, mailbox, o, std::move(inputs), times, out, err);
  // Runs after run_connected has finished, whatever its outcome.
  leave_core(*link);
  return status;
}

}  // namespace vexa::tool
