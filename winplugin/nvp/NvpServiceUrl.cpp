// The platform-free part of the service URL: what a server text from the registry may hold.
#include "NvpUploadClient.h"

std::optional<std::string> nvpServiceUrl(const std::string& server, const std::string& path) {
  // The server text comes from the registry: it may name a host and a port, nothing that would
  // move the request (and the token) to another place.
  if (server.empty() || server.front() == ':')
    return std::nullopt;
  for (unsigned char c : server)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
      return std::nullopt;
  return nvpParsedServiceUrl(server, "https://" + server + path);
}
