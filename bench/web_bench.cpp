// Requests per second of /model.json for a device of 4 slots x 32 signals
// (16 inputs, 16 outputs and 4 parameters a slot), with several clients at
// once (libcurl easy handles in threads, keep-alive asked for). The baseline
// is a CivetWeb server with the same options in the same process whose
// handler writes a fixed document of the same size: the ratio is the cost of
// building the document from the device tree.
//
// Both run on loopback ports in this process; the endpoint runs on the
// model activated on the mock adapter. Exits 1 when any request fails.
//
// Usage: bench_web [--quick] [--threads N] [--seconds S]

#include <arpa/inet.h>
#include <civetweb.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/vx_activate.h"
#include "bench/support/bench_support.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "app/webserver.h"

namespace {

using vexa::bench::free_port;
using Clock = std::chrono::steady_clock;

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Result {
  uint64_t ok = 0;
  uint64_t failed = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

// `threads` clients, each with its own easy handle, for `seconds`; every
// answer must be 200 with exactly `expected`.
Result run_clients(const std::string& url, const std::string& expected, int threads, double seconds) {
  std::atomic<uint64_t> ok{0}, failed{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      CURL* h = curl_easy_init();
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      while (Clock::now() < end) {
        body.clear();
        long status = 0;
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && status == 200 && body == expected) {
          ++ok;
        } else {
          if (failed++ == 0) std::fprintf(stderr, "request failed: %s, status %ld\n", curl_easy_strerror(rc), status);
        }
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : pool) t.join();
  Result r;
  r.ok = ok.load();
  r.failed = failed.load();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

bool build_device() {
  constexpr uint16_t kSlots = 4, kIn = 16, kOut = 16, kParams = 4;
  vx_device_cfg_t d;
  d.name = "bench device";
  d.serial_number = "1";
  d.webserver_enabled = false;  // the bench starts the endpoint itself
  d.n_slots = kSlots;
  if (vx_add_device(&d) != 0) return false;
  for (uint16_t s = 0; s < kSlots; ++s) {
    vx_slot_cfg_t sc;
    sc.name = "slot " + std::to_string(s);
    sc.input_bitlength = kIn * 16;
    sc.output_bitlength = kOut * 16;
    sc.n_inputs = kIn;
    sc.n_outputs = kOut;
    sc.n_params = kParams;
    if (vx_add_slot(s, &sc) != 0) return false;
    for (uint16_t i = 0; i < kIn + kOut; ++i) {
      vx_signal_t sig;
      const bool in = i < kIn;
      const uint16_t ix = in ? i : static_cast<uint16_t>(i - kIn);
      sig.name = std::string(in ? "input " : "output ") + std::to_string(s) + "." + std::to_string(ix);
      sig.datatype = VX_DTYPE_UINT16;
      sig.bitlength = 16;
      sig.frame_offset = static_cast<uint16_t>((s * kIn + ix) * 2);
      if ((in ? vx_add_input_signal(s, ix, &sig) : vx_add_output_signal(s, ix, &sig)) != 0) return false;
    }
    for (uint16_t p = 0; p < kParams; ++p) {
      vx_param_t par;
      par.name = "param " + std::to_string(s) + "." + std::to_string(p);
      par.datatype = VX_DTYPE_UINT32;
      par.bitlength = 32;
      par.frame_offset = static_cast<uint16_t>((s * kParams + p) * 4);
      if (vx_add_param(s, p, &par) != 0) return false;
    }
  }
  vx_activate_config();
  return vx_core_is_configured() && vx_core_adapter() != nullptr;
}

const std::string* g_fixed = nullptr;
int fixed_handler(mg_connection* c, void*) {
  static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  mg_write(c, kHead, sizeof kHead - 1);
  mg_write(c, g_fixed->data(), g_fixed->size());
  return 1;
}
int quiet_log(const mg_connection*, const char*) { return 1; }
void quiet_core_log(uint8_t, const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8;
  double seconds = 3.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      threads = 4;
      seconds = 0.3;
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(0.1, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "Usage: bench_web [--quick] [--threads N] [--seconds S]\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The core's own log lines would only add noise here.
  vx_log = quiet_core_log;
  if (!build_device()) {
    std::fprintf(stderr, "bench_web: the device did not activate\n");
    return 1;
  }
  const std::string document = vx_model_json_render(vx_core_device());

  // Baseline: same options, fixed document.
  const std::string base_port = std::to_string(free_port());
  const char* options[] = {"listening_ports", base_port.c_str(), "enable_keep_alive", "no",
                           "request_timeout_ms", "10000", "enable_auth_domain_check", "no", nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = quiet_log;
  g_fixed = &document;
  mg_context* base = mg_start(&callbacks, nullptr, options);
  if (base == nullptr) {
    std::fprintf(stderr, "bench_web: baseline server did not start\n");
    return 1;
  }
  mg_set_request_handler(base, "/model.json$", fixed_handler, nullptr);

  const std::string web_port = std::to_string(free_port());
  vx_webserver_configure("127.0.0.1", static_cast<uint16_t>(std::stoi(web_port)));
  vx_webserver_start();

  const Result b = run_clients("http://127.0.0.1:" + base_port + "/model.json", document, threads, seconds);
  const Result w = run_clients("http://127.0.0.1:" + web_port + "/model.json", document, threads, seconds);
  mg_stop(base);

  std::printf("bench_web: %u CPUs, document %zu bytes, %d clients, %.1f s a phase\n",
              std::thread::hardware_concurrency(), document.size(), threads, seconds);
  std::printf("  baseline (fixed document): %8.0f requests/s (%llu ok, %llu failed)\n", b.per_second(),
              static_cast<unsigned long long>(b.ok), static_cast<unsigned long long>(b.failed));
  std::printf("  /model.json              : %8.0f requests/s (%llu ok, %llu failed)\n", w.per_second(),
              static_cast<unsigned long long>(w.ok), static_cast<unsigned long long>(w.failed));
  std::printf("  ratio /model.json : baseline = %.2f\n", b.per_second() > 0 ? w.per_second() / b.per_second() : 0);
  std::fflush(stdout);
  curl_global_cleanup();
  const bool good = b.failed == 0 && w.failed == 0 && b.ok > 0 && w.ok > 0;
  // The endpoint is never stopped (as in the core); leave without tearing down.
  std::_Exit(good ? 0 : 1);
}
