// Socket options for Korvane's loopback listeners.
#pragma once

namespace korvane {

// SO_REUSEADDR only. cpp-httplib's default also sets SO_REUSEPORT, which lets
// any process of the same user — a sandboxed command included — bind the same
// port and be handed a share of the connections, with their cookies and tokens.
void exclusiveListenerOptions(int sock);

}  // namespace korvane
