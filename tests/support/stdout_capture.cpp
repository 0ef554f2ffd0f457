/*
 * Points descriptor 1 at an anonymous temporary file on construction and keeps a duplicate of the
 * old descriptor in saved_. restore() undoes this at most once, since it sets saved_ to -1,
 * whether finish() or the destructor gets there first.
 */
#include "tests/support/stdout_capture.h"

#include <unistd.h>

namespace vexa::test {

StdoutCapture::StdoutCapture() : file_(std::tmpfile()) {
  // Flushed first so text already buffered by stdio goes to the real output, not into the capture.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  restore();
  std::fclose(file_);
}

std::string StdoutCapture::finish() {
  restore();
  std::string text;
  char chunk[4096];
  // The shared file offset stands at the end of everything written, so reading starts back at
  // zero.
  lseek(fileno(file_), 0, SEEK_SET);
  for (ssize_t n; (n = read(fileno(file_), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  return text;
}

void StdoutCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
}

}  // namespace vexa::test
