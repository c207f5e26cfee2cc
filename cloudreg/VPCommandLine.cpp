// Parses cloudreg's command line, leaving Qt's own options to Qt, and writes the usage text.
#include "VPCommandLine.h"

#include "VPKeychain.h"
#include "VPTokenStore.h"
#include "VPUploadURLCommand.h"

#include <optional>
#include <string_view>
#include <vector>

#ifndef NUBIS_VERSION
// Applies when the build passes no version, so that --version still has something to print.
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
         "       cloudreg --agent | --release-held-jobs\n"
         "       cloudreg --help | --version\n"
         "\n"
         "Without options, opens the registration window (a URL is the browser's sign-in\n"
         "redirect, handed to the running window if there is one).\n"
         "  --generate-upload-url FILE  print the upload method, URL and account for a job\n"
         "  --status                    print the registered server and account\n"
         "  --sign-out                  remove the stored registration\n"
         "  --agent                     stay in the session and send your held cloud print\n"
         "                              jobs as they arrive\n"
         "  --release-held-jobs         send your held cloud print jobs once, then exit\n"
         "  --help                      print this help\n"
         "  --version                   print the version\n";
}

namespace {

// The options QApplication takes for itself (given with one dash or two, a value either as the next
// argument or after "="). They reach Qt unchanged; only the rest is ours.
struct QtOption {
  // Stored without dashes; qtOptionLength strips one or two of them before comparing.
  std::string_view name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowtitle", true},
    {"qwindowicon", true},
    {"style", true},
    {"stylesheet", true},
    {"session", true},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"name", true},
    {"font", true},
    {"fn", true},
    {"background", true},
    {"bg", true},
    {"foreground", true},
    {"fg", true},
    {"button", true},
    {"btn", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
    {"qmljsdebugger", true},
};

// How many arguments a Qt option at argv[i] takes up (with its value); 0 when it is none.
int qtOptionLength(int argc, const char* const argv[], int i) {
  std::string_view arg = argv[i];
  if (arg.size() < 2 || arg.front() != '-')
    return 0;
  // Both "--style=x" and "-style=x" become "style=x". Without an "=", find gives npos and substr
  // then returns the whole text as the name.
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  const auto eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  for (const QtOption& option : kQtOptions) {
    if (option.name != name)
      continue;
    if (option.name == "qmljsdebugger")  // only ever given as -qmljsdebugger=...
      return eq == std::string_view::npos ? 0 : 1;
    if (!option.takesValue || eq != std::string_view::npos)
      return 1;
    // "-style fusion" takes two arguments. When "-style" comes last its value is missing and 0 is
    // returned, so the parser reports it as an unknown option.
    return i + 1 < argc ? 2 : 0;
  }
  return 0;
}

}  // namespace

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
    else if (arg == "--agent")
      mode = VPCommandLine::Mode::Agent;
    else if (arg == "--release-held-jobs")
      mode = VPCommandLine::Mode::ReleaseHeldJobs;
    else if (arg == VPUploadURLCommandOption)
      continue;  // without a file name the application starts
    else if (const int length = qtOptionLength(argc, argv, i); length > 0) {
      i += length - 1;  // left in argv for QApplication
      continue;
    } else if (arg.size() > 1 && arg.front() == '-') {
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
  // A registration needs both parts, so a token without a server, or the reverse, counts as not
  // registered. A missing account does not; it is printed as an empty text.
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
  // Reached only once the token has been removed. After a failed removal the function has already
  // returned 1, with the ephemeral code left alone and nothing written to out.
  VPTokenStore::clearEphemeralCode();
  out << "Signed out.\n";
  return 0;
}
