// What the benchmarks share: failure and result lines, distributions, files
// under /proc, and the end of the real core process as a result. The core
// process itself and free ports come from tests/support (no test framework).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/core_process.h"
#include "tests/support/ports.h"

namespace vexa::bench {

using vexa::test::CoreProcess;
using vexa::test::free_port;
using vexa::test::read_file;

// "FAILED: what"; the benchmark then exits 1 (failed() is true).
void fail(const std::string& what);
bool failed();

// "RESULT name=value unit", the value with `decimals` decimals.
void result(const std::string& name, double value, const char* unit, int decimals = 1);

// The value of rank ceil(p * n) (at least 1) of an ascending `sorted`; 0 when
// empty.
double percentile(const std::vector<double>& sorted, double p);
// The middle value, or the mean of the two middle values; 0 when empty.
double median(std::vector<double> v);

struct Stats {
  size_t n = 0;
  double min = 0, p1 = 0, median = 0, p90 = 0, p99 = 0, max = 0;
};
Stats stats_of(std::vector<double> v);
// One line: median, p90, p99, max and min.
void print_stats(const char* label, const Stats& s, const char* unit = "us");
// RESULT lines key_median, key_p99 and key_max.
void result_stats(const std::string& key, const Stats& s, const char* unit = "us");

// Pins thread `tid` (0: the calling thread; a process id pins the process's
// main thread) to CPU `cpu`, or lets it run on every CPU again (cpu -1).
bool pin_thread(int tid, int cpu);
// The same for every thread of process `pid`; false when it has none or one
// could not be pinned.
bool pin_process(int pid, int cpu);

// A connected pair of loopback TCP sockets, both with TCP_NODELAY and a 5 s
// limit on every blocking read and write; false when none could be made.
bool loopback_pair(int* client_fd, int* server_fd);
// A TCP connection to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure.
int loopback_connect(uint16_t port);

// Stops the core with SIGTERM (SIGKILL after 3 s) and reports how it ended:
// a line, RESULT core_exit_status, and a failure unless it exited with 0.
void stop_and_report_exit(CoreProcess& core);

// The command line of the benchmarks that start the real core: "--quick"
// sets `quick`, "--core PATH" replaces `core_path` (made absolute: the core
// runs in a directory of its own), "--help" prints the usage on standard
// output and ends the process with 0. Anything else prints the usage on
// standard error and gives false (the benchmark exits 2). `usage` prints the
// benchmark's own usage text; without it a generic line is printed.
bool parse_core_bench_args(int argc, char** argv, bool* quick, std::string* core_path,
                           void (*usage)(FILE* out) = nullptr);

// The peer namespace of scripts/netns-run --peer (NETNS_PEER), or nullptr
// after a failure line saying that the benchmark needs it.
const char* peer_namespace();

}  // namespace vexa::bench
