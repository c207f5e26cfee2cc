// cloudreg --generate-upload-url: asks the stored registration's server for an upload target.
#include "VPUploadURLCommand.h"

#include "VPAPI.h"
#include "VPSystemLog.h"
#include "VPTokenStore.h"

#include <cstring>
#include <optional>
#include <semaphore>
#include <vector>

std::optional<VPUploadTarget> VPObtainUploadTarget(const std::string& server,
                                                   const std::vector<unsigned char>& token,
                                                   const std::string& fileName,
                                                   std::optional<VPError>* error) {
  // The handler runs on a worker thread; it writes the result before it releases the semaphore,
  // and this thread reads it only after acquiring it.
  std::optional<VPUploadTarget> target;
  std::optional<VPError> failure;
  std::binary_semaphore done(0);
  VPAPI::APIWithServer(server)->obtainUploadTargetUsingTokenForFilenameCompletionHandler(
      token, fileName,
      [&](std::optional<std::string> method, std::optional<std::string> url,
          std::optional<VPError> answerError) {
        if (!answerError && method && url)
          target = VPUploadTarget{std::move(*method), std::move(*url)};
        else
          failure = std::move(answerError);
        done.release();
      });
  done.acquire();
  if (!target)
    VPSystemLogWrite(failure ? failure->fullDescription()
                             : std::string("No upload target was returned"));
  if (error != nullptr)
    *error = std::move(failure);
  return target;
}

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

  const std::optional<VPUploadTarget> target = VPObtainUploadTarget(server, token, fileName);
  if (!target)
    return VPUploadURLCommandRequestFailed;
  // A registration whose user information could not be fetched has no account; an empty third
  // line keeps the three-line form callers parse.
  out << target->method << '\n' << target->url << '\n' << account.value_or("") << '\n';
  out.flush();
  // A caller that got nothing must not read it as an empty target.
  if (!out) {
    VPSystemLogWrite("The upload target could not be written to standard output");
    return VPUploadURLCommandRequestFailed;
  }
  return VPUploadURLCommandSucceeded;
}
