// Settings: the user's preferences and allowed servers in config.json, the
// OpenRouter key in the keychain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane {

struct Server {
  std::string id, name, ipAddress, port, user, keyPath;
};
template <class V>
void fields(V& v, Server& s) {
  v("id", s.id);
  v("name", s.name);
  v("ipAddress", s.ipAddress);
  v("port", s.port);
  v("user", s.user);
  v("keyPath", s.keyPath);
}

struct Config {
  std::string model;
  std::optional<std::map<std::string, std::string>> agentModels;
  std::string provider;
  std::optional<std::vector<Server>> servers;
  bool hideToolCalls = false;
  std::optional<std::vector<std::string>> experimentalAck;
};
template <class V>
void fields(V& v, Config& c) {
  v("model", c.model);
  v("agentModels", c.agentModels);
  v("provider", c.provider);
  v("servers", c.servers);
  v("hideToolCalls", c.hideToolCalls);
  v("experimentalAck", c.experimentalAck);
}

// Keychain item of the OpenRouter key.
inline constexpr const char* kKeychainService = "Korvane";
inline constexpr const char* kAPIKeyAccount = "openrouter-api-key";

std::string configPath();

class Settings {
 public:
  WithError<Config> Get();
  Status Set(const Config& c);
  // Never absent: no servers give an empty list.
  WithError<std::vector<Server>> GetAllowedServers();
  Status AllowServer(const Server& s);
  Status RemoveServer(const std::string& id);
  Status SetAPIKey(const std::string& key);
  Result<std::string> GetAPIKey();  // "" when none is stored
  Result<bool> HasAPIKey();
  Status DeleteAPIKey();
};

}  // namespace korvane
