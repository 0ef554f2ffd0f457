// Lines printed straight on standard output, without
// the log's level prefix ("Starting mock adapter\n", "Error - unexpected
// inputs frame length\n", ...).
#pragma once

using vx_print_fn = void (*)(const char* text);

// Writes `text` to standard output as one piece and flushes, holding the
// stream's lock like plat_log, so that it never interleaves with a log line
// of another thread.
void vx_print_stdout(const char* text);

// The hook every module prints through; points at vx_print_stdout. A fuzz
// target may point it at a function that discards the text.
extern vx_print_fn vx_print;
