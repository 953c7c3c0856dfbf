// The hidden prompt that makes the agent take a snapshot of the chosen sources.
import type { Server } from "@/lib/records";

/** "all", "vercel", or the name of one allowed server. */
export type SnapshotScope = string;

export const ALL_SCOPE = "all";
export const VERCEL_SCOPE = "vercel";

// Names come from the user's settings and end up inside the agent's instructions; quoting them
// with escapes keeps a quote or a line break in a name from starting an instruction of its own.
const quoted = (text: string) => JSON.stringify(text);

function serverLine(server: Server): string {
  const port = server.port || "22";
  return (
    `SSH into ${quoted(server.name)} (${server.user}@${server.ipAddress}:${port}) ` +
    `and snapshot the running services (use provider ${quoted(server.name)}).`
  );
}

const vercelLine =
  'If the Vercel CLI is authed (`vercel whoami` succeeds), run `vercel project ls` and include those apps with ' +
  'provider "vercel", name = the project, domain = the Latest Production URL and certExpires = "". ' +
  "Then use `vercel ls <project> --prod` for each project's latest production deployment, for its status " +
  "and for when it was created (since).";

/** The snapshot prompt, or null when the scope names no source at all. */
export function buildOverviewPrompt(servers: readonly Server[], scope: SnapshotScope): string | null {
  const lines: string[] = [];
  if (scope !== VERCEL_SCOPE) {
    for (const server of servers) {
      if (scope === ALL_SCOPE || server.name === scope) lines.push(serverLine(server));
    }
  }
  if (scope === ALL_SCOPE || scope === VERCEL_SCOPE) lines.push(vercelLine);
  if (lines.length === 0) return null;
  return [
    "Generate the apps overview. Gather from the sources below, then call generateOverview ONCE with the combined list:",
    ...lines.map((line, i) => `${i + 1}. ${line}`),
    "IGNORE Cloudflare for now.",
  ].join("\n");
}
