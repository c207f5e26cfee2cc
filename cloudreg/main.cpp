// cloudreg's entry point: parses the command line and runs a command or the registration window.
#include "VPAppModule.h"
#include "VPCommandLine.h"
#include "VPReleaseAgent.h"
#include "VPSystemLog.h"
#include "VPUploadURLCommand.h"

#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
  const VPCommandLine line = VPParseCommandLine(argc, argv);
  switch (line.mode) {
    case VPCommandLine::Mode::UploadURL:
      VPOpenSystemLog(true);
      return VPRunUploadURLCommand(line.fileName, std::cout);
    case VPCommandLine::Mode::Status:
      VPOpenSystemLog(true);
      return VPRunStatusCommand(std::cout);
    case VPCommandLine::Mode::SignOut:
      VPOpenSystemLog(true);
      return VPRunSignOutCommand(std::cout);
    case VPCommandLine::Mode::Agent:
      // Also on standard error: a session's log (the journal, .xsession-errors) keeps it.
      VPOpenSystemLog(true);
      return VPRunAgentCommand();
    case VPCommandLine::Mode::ReleaseHeldJobs:
      VPOpenSystemLog(true);
      return VPRunReleaseHeldJobsCommand();
    case VPCommandLine::Mode::Help:
      VPWriteUsage(std::cout);
      return 0;
    case VPCommandLine::Mode::Version:
      std::cout << "cloudreg " << VPSuiteVersion() << "\n";
      return 0;
    case VPCommandLine::Mode::Usage:
      std::cerr << "cloudreg: " << line.problem << "\n";
      VPWriteUsage(std::cerr);
      return 64;
    case VPCommandLine::Mode::Application:
      break;
  }
  // Only the window needs Qt; loading it here keeps the commands above free of it.
  VPError error;
  const VPRunApplicationFunction runApplication = VPLoadAppModule(&error);
  if (runApplication == nullptr) {
    std::cerr << "cloudreg: the registration window cannot be loaded: " << error.description
              << "\n";
    return 1;
  }
  return runApplication(argc, argv, line.url.c_str());
}
