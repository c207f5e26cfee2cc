#include "VPCommandLine.h"

#include "VPKeychain.h"
#include "VPTokenStore.h"
#include "VPUploadURLCommand.h"

#include <optional>
#include <string_view>
#include <vector>

#ifndef NUBIS_VERSION
#define NUBIS_VERSION "0"
#endif

const char* VPSuiteVersion() {
  return NUBIS_VERSION;
}

void VPWriteUsage(std::ostream& out) {
  out << "Usage: cloudreg [URL]\n"
         "       cloudreg --generate-upload-url FILE\n"
         "       cloudreg --status\n"
         "       cloudreg --sign-out\n"
         "       cloudreg --help | --version\n"
         "\n"
         "Without options, opens the registration window (a URL is the browser's sign-in\n"
         "redirect, handed to the running window if there is one).\n"
         "  --generate-upload-url FILE  print the upload method, URL and account for a job\n"
         "  --status                    print the registered server and account\n"
         "  --sign-out                  remove the stored registration\n"
         "  --help                      print this help\n"
         "  --version                   print the version\n";
}

VPCommandLine VPParseCommandLine(int argc, const char* const argv[]) {
  VPCommandLine line;
  if (VPIsUploadURLCommand(argc, argv)) {
    line.mode = VPCommandLine::Mode::UploadURL;
    line.fileName = argv[2];
    return line;
  }
  std::optional<VPCommandLine::Mode> command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<VPCommandLine::Mode> mode;
    if (arg == "--help" || arg == "-h")
      mode = VPCommandLine::Mode::Help;
    else if (arg == "--version")
      mode = VPCommandLine::Mode::Version;
    else if (arg == "--status")
      mode = VPCommandLine::Mode::Status;
    else if (arg == "--sign-out")
      mode = VPCommandLine::Mode::SignOut;
    else if (arg == VPUploadURLCommandOption)
      continue;  // without a file name the application starts
    else if (arg.size() > 1 && arg.front() == '-') {
      line.mode = VPCommandLine::Mode::Usage;
      line.problem = "unknown option: " + std::string(arg);
      return line;
    } else if (line.url.empty()) {
      line.url = std::string(arg);
      continue;
    } else {
      line.mode = VPCommandLine::Mode::Usage;
      line.problem = "unexpected argument: " + std::string(arg);
      return line;
    }
    if (!command || *mode == VPCommandLine::Mode::Help)
      command = mode;
  }
  if (command)
    line.mode = *command;
  if (command && !line.url.empty() && *command != VPCommandLine::Mode::Help &&
      *command != VPCommandLine::Mode::Version) {
    line.mode = VPCommandLine::Mode::Usage;
    line.problem = "unexpected argument: " + line.url;
  }
  return line;
}

int VPRunStatusCommand(std::ostream& out) {
  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  if (!VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account))
    return VPStatusNotRegistered;  // the store has logged why
  if (token.empty() || server.empty()) {
    out << "Not registered.\n";
    return VPStatusNotRegistered;
  }
  out << "Server: " << server << "\n"
      << "Account: " << account.value_or("") << "\n";
  return VPStatusRegistered;
}

int VPRunSignOutCommand(std::ostream& out) {
  const VPKeychainStatus status = VPTokenStore::deleteItemForService(VPTokenStoreTokenService);
  if (status != 0) {
    VPTokenStore::logStatusWithLeadingMessage(
        status, "Unable to remove the Nubis Print registration token");
    return 1;
  }
  VPTokenStore::clearEphemeralCode();
  out << "Signed out.\n";
  return 0;
}
