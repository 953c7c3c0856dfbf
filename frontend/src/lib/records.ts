// The records that cross the bridge, as the services write them. Lists the services may
// leave absent arrive as null.

/** One allowed SSH server. `port` is text, as the user typed it. */
export interface Server {
  id: string;
  name: string;
  ipAddress: string;
  port: string;
  user: string;
  keyPath: string;
}

/** The stored settings record (config.json). */
export interface Config {
  model: string;
  agentModels: Record<string, string> | null;
  provider: string;
  servers: Server[] | null;
  hideToolCalls: boolean;
  experimentalAck: string[] | null;
}

export interface SessionMeta {
  id: string;
  name: string;
  /** Unix seconds. */
  updated: number;
}

export interface Session extends SessionMeta {
  /** The conversation's turns as JSON text. */
  messages: string;
}

/** One server row of the overview snapshot. */
export interface OverviewHost {
  name: string;
  os: string;
  bootedAt: string;
  diskUsedPct: number;
  diskSize: string;
}

/** One app row of the overview snapshot. */
export interface OverviewApp {
  name: string;
  provider: string;
  kind: string;
  domain: string;
  status: string;
  since: string;
  certExpires: string;
}

/** The overview snapshot (overview.json). */
export interface OverviewData {
  summary: string;
  insight: string;
  hosts: OverviewHost[] | null;
  apps: OverviewApp[] | null;
  /** Unix seconds; 0 before the first snapshot. */
  updatedAt: number;
}

/** A question waiting for the user: from the agent, or a command awaiting approval. */
export interface Question {
  id: string;
  question: string;
  header: string;
  options: string[] | null;
  allowOther: boolean;
  /** The command line of an approval; absent or empty otherwise. */
  command?: string;
}

/** The sandboxed shell's status. */
export interface ShellStatus {
  ready: boolean;
  message: string;
}

/** One connector (cloud CLI) as the Connectors service reports it. */
export interface ConnectorStatus {
  name: string;
  displayName: string;
  installed: boolean;
  checked: boolean;
  authenticated: boolean;
  version: string;
}

export interface Skill {
  name: string;
  description: string;
  path: string;
}

/** Whether an agent program is installed, and its version ("" when unknown). */
export interface AgentStatus {
  installed: boolean;
  version: string;
}

/** A model an agent program offers: `id` goes to --model, `name` is shown. */
export interface Model {
  id: string;
  name: string;
}

export interface VersionInfo {
  current: string;
  /** "" when the update server could not be asked. */
  latest: string;
}

/** The parsed text of Tool.GetSystemInfo. The toolchain key's name is the backend's choice. */
export interface SystemInfo {
  os: string;
  arch: string;
  cpus: number;
  hostname: string;
  time: string;
  [key: string]: unknown;
}

export type ProviderId = "openrouter" | "claude-code" | "cursor" | "opencode";
export type HarnessId = Exclude<ProviderId, "openrouter">;
export const harnessIds: readonly HarnessId[] = ["claude-code", "cursor", "opencode"];
