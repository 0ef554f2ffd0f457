/*
 * Prints text under stdout's lock, then flushes, so concurrent callers' output does not
 * interleave.
 */
#include <cstdio>
#include <cstring>

#include "model/vx_print.h"

void vx_print_stdout(const char* text) {
  flockfile(stdout);
  fwrite(text, 1, std::strlen(text), stdout);
  fflush(stdout);
  funlockfile(stdout);
}

vx_print_fn vx_print = vx_print_stdout;
