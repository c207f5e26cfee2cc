// Messages on the single-instance socket, arriving in pieces as a later instance (or anyone of the
// same user) writes them; a URL goes on to the code extraction. Input: a byte giving the size of
// the pieces, then the bytes sent.
#include "RedirectOracle.h"
#include "VPSingleInstance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

using fuzz_oracle::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const char* sent = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;

  QByteArray received;
  for (std::size_t at = 0; at < length; at += piece) {
    received.append(sent + at, static_cast<qsizetype>(std::min(piece, length - at)));
    const VPSingleInstanceMessage message = VPReadSingleInstanceMessage(received);
    const bool lineEnded = received.contains('\n');
    check(lineEnded == (message.kind != VPSingleInstanceMessage::Kind::Incomplete &&
                        message.kind != VPSingleInstanceMessage::Kind::TooLong));
    if (message.kind == VPSingleInstanceMessage::Kind::Incomplete)
      continue;
    if (message.kind == VPSingleInstanceMessage::Kind::TooLong)
      return 0;  // the connection is dropped
    check(!message.url.contains(u'\n'));
    if (message.kind == VPSingleInstanceMessage::Kind::URL)
      fuzz_oracle::extractCodeAndCheckTheLog(message.url);
    return 0;
  }
  return 0;
}
