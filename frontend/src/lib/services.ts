// Typed wrappers for the ten bound services. Each method yields the service's result or fails
// with a ServiceError carrying the service's error text.
import { call } from "./bridge";
import type {
  AgentStatus,
  Config,
  ConnectorStatus,
  Model,
  OverviewData,
  ProviderId,
  Question,
  Server,
  Session,
  SessionMeta,
  ShellStatus,
  Skill,
  VersionInfo,
} from "./records";

const bind =
  (service: string) =>
  <T = void>(method: string) =>
  (...args: unknown[]) =>
    call<T>(service, method, ...args);

const app = bind("App");
export const App = {
  ChangeCwd: app<void>("ChangeCwd") as (path: string) => Promise<void>,
  ChooseDirectory: app<string>("ChooseDirectory") as () => Promise<string>,
  ChooseKeyFile: app<string>("ChooseKeyFile") as () => Promise<string>,
  CloneRepo: app<string>("CloneRepo") as (repository: string) => Promise<string>,
  LogError: app<void>("LogError") as (source: string, message: string) => Promise<void>,
  Restart: app<void>("Restart") as () => Promise<void>,
  ShellPath: app<string>("ShellPath") as (path: string) => Promise<string>,
  ShowErrorLog: app<void>("ShowErrorLog") as () => Promise<void>,
  Update: app<void>("Update") as () => Promise<void>,
  Version: app<VersionInfo>("Version") as () => Promise<VersionInfo>,
  WorkspacesDir: app<string>("WorkspacesDir") as () => Promise<string>,
};

const settings = bind("Settings");
export const Settings = {
  Get: settings<Config>("Get") as () => Promise<Config>,
  Set: settings<void>("Set") as (config: Config) => Promise<void>,
  GetAPIKey: settings<string>("GetAPIKey") as () => Promise<string>,
  SetAPIKey: settings<void>("SetAPIKey") as (key: string) => Promise<void>,
  DeleteAPIKey: settings<void>("DeleteAPIKey") as () => Promise<void>,
  HasAPIKey: settings<boolean>("HasAPIKey") as () => Promise<boolean>,
  GetAllowedServers: settings<Server[]>("GetAllowedServers") as () => Promise<Server[]>,
  AllowServer: settings<void>("AllowServer") as (server: Server) => Promise<void>,
  RemoveServer: settings<void>("RemoveServer") as (id: string) => Promise<void>,
};

const connectors = bind("Connectors");
export const Connectors = {
  CheckAll: connectors<ConnectorStatus[]>("CheckAll") as () => Promise<ConnectorStatus[] | null>,
  CheckAuth: connectors<ConnectorStatus>("CheckAuth") as (name: string) => Promise<ConnectorStatus>,
  Install: connectors<void>("Install") as (name: string) => Promise<void>,
  Connect: connectors<void>("Connect") as (name: string) => Promise<void>,
};

const sessions = bind("Sessions");
export const Sessions = {
  /** null on a fresh installation, before anything was saved. */
  List: sessions<SessionMeta[] | null>("List") as () => Promise<SessionMeta[] | null>,
  Get: sessions<Session>("Get") as (id: string) => Promise<Session>,
  Save: sessions<void>("Save") as (id: string, name: string, messages: string) => Promise<void>,
  Delete: sessions<void>("Delete") as (id: string) => Promise<void>,
};

const ask = bind("Ask");
export const Ask = {
  Pending: ask<Question[] | null>("Pending") as () => Promise<Question[] | null>,
  Answer: ask<void>("Answer") as (id: string, answer: string) => Promise<void>,
};

const tool = bind("Tool");
export const Tool = {
  ApproveNextTurn: tool<void>("ApproveNextTurn") as () => Promise<void>,
  Cancel: tool<void>("Cancel") as (runId: string) => Promise<void>,
  ClearRunSecrets: tool<void>("ClearRunSecrets") as () => Promise<void>,
  GetCwd: tool<string>("GetCwd") as () => Promise<string>,
  /** JSON text of SystemInfo. */
  GetSystemInfo: tool<string>("GetSystemInfo") as () => Promise<string>,
  ShellAccess: tool<string>("ShellAccess") as (script: string, runId: string) => Promise<string>,
  ShellStatus: tool<ShellStatus>("ShellStatus") as () => Promise<ShellStatus>,
  SetRunSecret: tool<void>("SetRunSecret") as (name: string, value: string) => Promise<void>,
  AskQuestion: tool<string>("AskQuestion") as (
    question: string,
    header: string,
    options: string[],
  ) => Promise<string>,
};

const harness = bind("Harness");
export const Harness = {
  Check: harness<AgentStatus>("Check") as (provider: ProviderId) => Promise<AgentStatus>,
  Models: harness<Model[]>("Models") as (provider: ProviderId) => Promise<Model[] | null>,
  /** Runs one turn; every output line arrives as the event "harness:" + runId. */
  Run: harness<string>("Run") as (
    provider: ProviderId,
    prompt: string,
    harnessSessionId: string,
    runId: string,
  ) => Promise<string>,
  ResolveSecret: harness<void>("ResolveSecret") as (name: string, value: string) => Promise<void>,
};

const ssh = bind("SSH");
export const SSH = {
  /** `port` is a number; 0 means 22. */
  Connect: ssh<string>("Connect") as (host: string, port: number, user: string, keyPath: string) => Promise<string>,
  RunRemote: ssh<string>("RunRemote") as (sessionId: string, command: string, runId: string) => Promise<string>,
  Disconnect: ssh<string>("Disconnect") as (sessionId: string) => Promise<string>,
};

const skills = bind("Skills");
export const Skills = {
  Catalog: skills<string>("Catalog") as () => Promise<string>,
  Read: skills<string>("Read") as (name: string) => Promise<string>,
  List: skills<Skill[]>("List") as () => Promise<Skill[] | null>,
};

const overview = bind("Overview");
export const Overview = {
  /** `json` is the text of a JSON object with the snapshot's fields. */
  GenerateOverview: overview<void>("GenerateOverview") as (json: string) => Promise<void>,
  Get: overview<OverviewData>("Get") as () => Promise<OverviewData>,
};

/** Event names the services emit. */
export const events = {
  askQuestion: "ask:question",
  askCancel: "ask:cancel",
  secretRequest: "secret:request",
  harness: (runId: string) => `harness:${runId}`,
  connectorOutput: "connector:output",
  overviewUpdated: "overview:updated",
} as const;

/** The window-level event raised after a conversation was saved; the sidebar reloads. */
export const SESSIONS_CHANGED = "sessions-changed";
