// Files for the settings tests: whole-file reads and writes, in the private
// temporary directories of tests/support/temp_dir.h.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace vexa::test {

void write_file(const std::string& path, std::string_view content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace vexa::test
