// Connectors: the cloud providers' own command-line programs (wrangler,
// vercel, neon, supabase, az, aws, gcloud, atlas). The user installs and
// signs them in from the settings view; the last known sign-in state is kept
// in connector-auth.json, and a signed-in provider's credentials folder is
// no longer hidden from the sandboxed shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane {

struct ConnectorStatus {
  std::string name;         // the program, also the connector's id
  std::string displayName;  // shown to the user and used in messages
  bool installed = false;   // found on the search path
  bool checked = false;     // the sign-in state is known
  bool authenticated = false;
  std::string version;  // always ""
};
template <class V>
void fields(V& v, ConnectorStatus& s) {
  v("name", s.name);
  v("displayName", s.displayName);
  v("installed", s.installed);
  v("checked", s.checked);
  v("authenticated", s.authenticated);
  v("version", s.version);
}

// The bound service. Methods may run at the same time as each other.
class Connectors {
 public:
  // Every connector in table order, from the search path and the sign-in
  // cache only: no connector program runs.
  Result<std::vector<ConnectorStatus>> CheckAll();
  // Runs the program's "am I signed in" command and records the answer.
  Result<ConnectorStatus> CheckAuth(const std::string& name);
  // Runs the program's sign-in (which may wait on a browser, or first on an
  // access token from the private prompt) and records it.
  Status Connect(const std::string& name);
  // Installs the program with brew or npm.
  Status Install(const std::string& name);
};

namespace connectors {

// Credentials folders (relative to home), in table order, of the signed-in
// connectors that have one.
std::vector<std::string> sharedCredentials();
// Hands sharedCredentials to the shell's sandbox; called once at start-up.
void registerWithShell();

// Window events: "connector:output" with [name, line], and "secret:request"
// with [secret name, reason] when a sign-in needs a token from the user's
// private prompt. Not sent until a sink is set.
using EventSink = std::function<void(const std::string& name, const json& args)>;
void setEventSink(EventSink sink);

// Multiplies every deadline (tests use a small factor); 1 restores them.
void setDeadlineScaleForTesting(double scale);

}  // namespace connectors
}  // namespace korvane
