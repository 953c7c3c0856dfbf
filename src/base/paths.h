// Where things live: home, the user configuration folder, the data folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane {

Result<std::string> homeDir();
// $XDG_CONFIG_HOME or ~/.config on Linux; ~/Library/Application Support on macOS.
Result<std::string> userConfigDir();
// <config>/Korvane, or ./Korvane when the configuration folder is unknown.
std::string dataDir();
std::string dataFile(std::string_view name);

std::string pathJoin(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Lexical clean-up: no "//", no "/./", ".." resolved where it can be.
std::string cleanPath(std::string_view path);

bool pathExists(const std::string& path);
bool isDir(const std::string& path);
// mkdir -p with mode for the folders it creates.
Status mkdirAll(const std::string& path, mode_t mode);
Status removeAll(const std::string& path);
Result<std::string> readFile(const std::string& path);
Result<std::string> currentDir();

}  // namespace korvane
