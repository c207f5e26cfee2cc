// nbp's entry point: standard descriptors, the SIGTERM handler, libcurl, then one backend run.
#include "CancelSignal.h"
#include "NbpBackend.h"

#include <curl/curl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  nbp::CancelSignal::openStandardDescriptors();
  nbp::CancelSignal::install();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return CUPS_BACKEND_CANCEL;

  nbp::BackendRun run = nbp::runNbpBackend(argc, argv, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  curl_global_cleanup();
  if (run.cancelled)
    nbp::CancelSignal::terminateBySignal();
  return run.exitStatus;
}
