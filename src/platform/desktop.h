// Opening things with the desktop: an address in the browser, a folder or a
// file in the file manager.
#pragma once

#include <string>

#include "base/error.h"

namespace korvane {

// Starts the platform's opener and does not wait; only a start failure is an error.
// select: show the file selected in its folder (macOS `open -R`; on Linux the
// file manager over D-Bus when it offers that, else its folder).
Status openInFileManager(const std::string& path, bool select);
Status openUrl(const std::string& url);

}  // namespace korvane
