// cloudreg --generate-upload-url: asks the stored registration's server for an upload target.
#include "VPUploadURLCommand.h"

#include "VPAPI.h"
#include "VPSystemLog.h"
#include "VPTokenStore.h"

#include <cstring>
#include <optional>
#include <semaphore>
#include <vector>

bool VPIsUploadURLCommand(int argc, const char* const argv[]) {
  return argc >= 3 && std::strcmp(argv[1], VPUploadURLCommandOption) == 0;
}

int VPRunUploadURLCommand(const std::string& fileName, std::ostream& out) {
  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  if (!VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account) || token.empty() ||
      server.empty()) {
    return VPUploadURLCommandNotRegistered;
  }

  // The handler runs on a worker thread; it writes the result and the output before it
  // releases the semaphore, and this thread reads them only after acquiring it.
  int result = VPUploadURLCommandSucceeded;
  std::binary_semaphore done(0);
  VPAPI::APIWithServer(server)->obtainUploadTargetUsingTokenForFilenameCompletionHandler(
      token, fileName,
      [&](std::optional<std::string> method, std::optional<std::string> url,
          std::optional<VPError> error) {
        if (error || !method || !url) {
          VPSystemLogWrite(error ? error->fullDescription()
                                 : std::string("No upload target was returned"));
          result = VPUploadURLCommandRequestFailed;
        } else {
          // A registration whose user information could not be fetched has no account;
          // an empty third line keeps the three-line form callers parse.
          out << *method << '\n' << *url << '\n' << account.value_or("") << '\n';
          out.flush();
          // A caller that got nothing must not read it as an empty target.
          if (!out) {
            VPSystemLogWrite("The upload target could not be written to standard output");
            result = VPUploadURLCommandRequestFailed;
          }
        }
        done.release();
      });
  done.acquire();
  return result;
}
