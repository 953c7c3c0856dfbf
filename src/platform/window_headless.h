// The no-window shell, shared by every platform: browser mode without a
// display waits here for Ctrl+C or SIGTERM.
#pragma once

#include <functional>

#include "platform/window.h"

namespace korvane::window {

Status runHeadless(const std::function<void(Shell&)>& startup, const std::function<void()>& announce);

// SIGINT and SIGTERM end the wait (or the GTK loop) instead of the process:
// installs handlers that write to a pipe, and returns its reading end.
int stopSignalFd();
// Wakes whoever waits on stopSignalFd(), as a signal would.
void requestStop();

}  // namespace korvane::window
