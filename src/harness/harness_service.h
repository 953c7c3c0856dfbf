// The bound service `Harness`: starting agent programs comes later; today it
// answers the tool servers' secret requests.
#pragma once

#include <string>

#include "base/error.h"
#include "tools/secrets.h"

namespace korvane {

class Harness {
 public:
  // Stores the value (an empty value declines) and removes the request file.
  Status ResolveSecret(const std::string& name, const std::string& value) {
    return secrets::resolveSecret(name, value);
  }
};

}  // namespace korvane
