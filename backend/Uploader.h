// Sends the spooled job to its upload target and reports the outcome as status lines.
#pragma once

#include <string>

namespace nbp {

class StatusLines;
class UploadRequest;
struct UploadLimits;

// Sends the file at path as the body of request, streamed from the file with its length known,
// and writes the status lines of the outcome. True when the destination accepted the document
// (final status 200 to 399). A SIGTERM aborts the transfer silently and gives false. Redirects
// 301, 302, 307 and 308 send the same method and body again; a 303 (which would drop the body) is
// refused. Redirects lead only to https URLs; any other is a transport error. A transfer that
// moves no byte for limits.stallSeconds is a transport error.
bool uploadPrintData(const UploadRequest& request, const std::string& path,
                     const UploadLimits& limits, const StatusLines& status);

}  // namespace nbp
