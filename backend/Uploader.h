#pragma once

#include <string>

namespace nbp {

class StatusLines;
class UploadRequest;

// Sends the file at path as the body of request, streamed from the file with its length known,
// and writes the status lines of the outcome. True when the destination accepted the document
// (final status 200 to 399). A SIGTERM aborts the transfer silently and gives false.
bool uploadPrintData(const UploadRequest& request, const std::string& path,
                     const StatusLines& status);

}  // namespace nbp
