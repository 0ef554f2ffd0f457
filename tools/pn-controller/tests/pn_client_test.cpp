// The command-line client as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs the tool with `args`; its standard output and exit status.
std::pair<std::string, int> run_tool(const std::string& args) {
  const std::string command = std::string(VEXA_PN_CONTROLLER_BIN) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  std::array<char, 4096> buffer{};
  // Reads until fread returns zero and appends only the n bytes each read filled, so output longer
  // than the 4096-byte buffer is kept whole.
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A tool that does not exit normally, for example one killed by a signal, reports -1, the same
  // as a failed popen, so neither can be mistaken for an exit code.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ControllerTool, HelpListsEveryCommandWithItsSyntaxWithoutASocket) {
  const auto [out, status] = run_tool("help");
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {"  connect SLOT:SUBSLOT:MODULE:SUBMODULE:DIR:IN:OUT ...\n", "  prmend\n",
                           "  outputs SLOT SUBSLOT HEX [IOPS]\n", "  read SLOT SUBSLOT INDEX MAXLEN\n",
                           "  write SLOT SUBSLOT INDEX HEX\n", "  abort CLASS CODE\n", "  reset MODE [MANDATORY]\n",
                           "  name NAME perm|temp\n", "  ip ADDR MASK GATEWAY perm|temp\n", "  device-alarms\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "missing in\n" << out;
  }
  const size_t listed = out.find("commands:\n");
  ASSERT_NE(listed, std::string::npos) << out;
  size_t commands = 0;
  // Counts each newline followed by two spaces after the "commands:" heading, that is, each
  // indented command line. ++at steps past the match so the same one is not found twice.
  for (size_t at = listed; (at = out.find("\n  ", at)) != std::string::npos; ++at) ++commands;
  EXPECT_EQ(commands, 23u) << out;

  // Without arguments: the usage on standard error, status 2.
  EXPECT_EQ(run_tool("").second, 2);
}

}  // namespace
