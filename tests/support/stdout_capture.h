// Capturing what the code under test prints on standard output.
#pragma once

#include <cstdio>
#include <string>

namespace vexa::test {

// Redirects file descriptor 1 into a temporary file until finish().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts descriptor 1 back and returns everything written to it meanwhile.
  std::string finish();

 private:
  void restore();

  FILE* file_;
  int saved_ = -1;
};

}  // namespace vexa::test
