// Model web endpoint: a small HTTP server (CivetWeb) that publishes the
// configured device model as JSON at /model.json, and the active device's
// description file: the EDS at /device.eds (EtherNet/IP), the GSDML file at
// its own name (PROFINET), which /device.xml redirects to.
//
// Wiring: activation calls vx_webserver_start_hook (adapters/vx_activate.h) when
// the device asks for the endpoint; install it at start-up with
//   vx_webserver_start_hook = vx_webserver_start;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct mg_connection;
struct vx_device_t;

// The address and port the server will listen on (default 0.0.0.0, 8080;
// the settings VEXA_HTTP_ADDRESS and VEXA_HTTP_PORT). Call before the start.
void vx_webserver_configure(std::string_view address, uint16_t port);

// Starts the server once per process on the configured address and port and
// logs "Webserver listening on ADDRESS:PORT". A second
// call prints "Warning - Httpd already started. Request ignored\n"; a failed
// start prints "Cannot start CivetWeb - mg_start failed.\n" (both on standard
// output, not through the log) and also counts as the one start.
void vx_webserver_start();

// The CivetWeb request handler for "/model.json$": writes the whole response
// (status line, head, document) and returns 1.
int vx_model_json_handler(mg_connection* connection, void* cbdata);

// The CivetWeb request handler for the description files: the file when
// the active device has one at the request's path, else 404. Returns 1.
int vx_device_file_handler(mg_connection* connection, void* cbdata);

// The document for `device`, without whitespace: "{}" for nullptr, else the
// device with its slots, signals and parameters. Names are JSON-escaped; an
// absent name is written as "".
std::string vx_model_json_render(const vx_device_t* device);

// Appends `text` to `out` as the contents of a JSON string: quote and
// backslash escaped, control characters as \u00XX, bytes that are not valid
// UTF-8 as \ufffd.
void vx_json_escape_append(std::string& out, std::string_view text);

namespace vx {
// Tests only: stops a running server and clears the started flag, so that
// vx_webserver_start may start again. Nothing may be requesting then.
void webserver_reset_for_tests();
}  // namespace vx
