/*
 * Lets a listener rebind its port while old connections sit in TIME_WAIT.
 */
#include "base/listen.h"

#include <sys/socket.h>

namespace korvane {

void exclusiveListenerOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace korvane
