// A free TCP port on 127.0.0.1 for a daemon a test starts.
#pragma once

namespace test_support {

// A TCP port on 127.0.0.1 that was free a moment ago, or 0. Another process may take it before the
// daemon binds it, so a daemon that fails to start is started again on a fresh port.
int freePort();

}  // namespace test_support
