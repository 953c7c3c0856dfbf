// Events from the tool service to the window ("secret:request", "harness:<run>").
// Empty until the window's start-up hook sets the sink; then events are impossible
// and simply not sent.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace korvane::tools {

// args is a JSON array: the event's payload values in order.
using EventSink = std::function<void(const std::string& name, const json& args)>;
void setEventSink(EventSink sink);
// False when there is no sink.
bool emit(const std::string& name, const json& args);

}  // namespace korvane::tools
