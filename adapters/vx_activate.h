// Activation and adapter start.
//
// Activation starts the adapter of the stored bus type, and the adapters use
// the model, so activation belongs to the adapters (adapters/activate.cpp,
// beside the start-operation table of adapters/adapter.h): the libraries
// depend one way only, vexa_adapters -> vexa_model. Link vexa_adapters.
#pragma once

#include "adapters/adapter_settings.h"
#include "platform/plat_clock.h"

// What every later start operation is handed besides the device and its bus
// configuration: the settings, and the clock (nullptr: the real one), which
// must outlive the process's adapters. Called at start-up before the host
// link runs (tests and fuzz targets: between activations).
void vx_activation_configure(const vx_adapter_settings_t& settings, vexa::plat::Clock* clock = nullptr);

// One-way: no result; the host learns the outcome from CONFIGURED or the log.
// 1. "Activate configuration\n" (INFO).
// 2. Ignored with "Activation failed - no device config \n" (ERROR) when no
//    device is stored, and with "Configuration already activated\n" (WARN)
//    while CONFIGURED is set.
// 3. Image sizes. An input or output image larger than one host-link
//    message carries (vx::rpc::kMaxImageBytes, counted without the 16-bit
//    wrap) could never be exchanged: "Input image too large for the host
//    link (%zu bytes, at most %zu)\n" or the same for "Output" (ERROR), then
//    as in 5; the host cannot shrink a slot it added, so the core stays in
//    building. Then the parameter image with its defaults ("Failed to init
//    default parameters\n" at ERROR on failure, then on).
// 4. The bus type's INFO line and start operation (adapters/adapter.h);
//    "Adapter type %d not supported\n" (ERROR) for a type without an entry.
//    Bus types whose adapter needs a bus configuration are not started
//    without one.
// 5. No adapter: "Failed to configure adapter\n" (ERROR), CONFIGURED stays
//    clear and the host may correct the configuration and activate again.
// 6. Otherwise: the adapter becomes the active one, CONFIGURED is set,
//    "Configuration activated\n", and with webserver_enabled "Start
//    webserver\n" and vx_webserver_start_hook (when set).
void vx_activate_config();

// Starts the model web endpoint; set at start-up (null: no endpoint).
// Called on the host link thread.
extern void (*vx_webserver_start_hook)();
