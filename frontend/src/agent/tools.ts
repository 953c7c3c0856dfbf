// The fifteen tools the direct engine offers. Names, descriptions and input schemas come from the
// one manifest the executable embeds, so the model sees the same tools whichever engine runs it.
import type { Tool as AiTool } from "ai";
import { askLocally } from "@/prompts/ask-store";
import { promptSecret } from "@/prompts/secret-store";
import { Connectors, Overview, Settings, Skills, SSH, Tool } from "@/lib/services";
import { bindTool, manifest, manifestEntry, type Execute, type ManifestEntry, type ToolContext } from "./tool-manifest";

export { bindTool, manifest, manifestEntry, type ManifestEntry, type ToolContext };

export const CARD_SENTENCE = "Shown to the user as a card. Do not repeat its contents in your reply.";
export const SUDO_GIVEN =
  "Authenticated. The user's sudo password is set for this turn; proceed with the sudo command via sshRun.";
export const SUDO_DECLINED = "The user declined to authenticate sudo; do not attempt the sudo command.";
export const BAD_OPTIONS = "options must be a JSON array of strings";
export const BAD_SECRET_NAME =
  "Invalid secret name: use letters, digits and underscores only (e.g. DATABASE_URL).";
const SECRET_NAME = /^[A-Za-z0-9_]+$/;

export const secretGiven = (name: string) =>
  `The user provided ${name}. Its value is deliberately withheld from you — write $SECRET_${name} inside double quotes wherever it is needed and Korvane substitutes it at execution time.`;
export const secretDeclined = (name: string) =>
  `The user declined to provide ${name}; do not attempt to obtain or guess it.`;

/**
 * A command that runs under its own run id: aborting the turn cancels it in the services. The
 * listener goes when the command ends, so a later abort leaves finished runs alone.
 */
async function withRunId<T>(ctx: ToolContext, run: (runId: string) => Promise<T>): Promise<T> {
  const runId = crypto.randomUUID();
  const cancel = () => void Tool.Cancel(runId).catch(() => {});
  ctx.signal?.addEventListener("abort", cancel, { once: true });
  try {
    return await run(runId);
  } finally {
    ctx.signal?.removeEventListener("abort", cancel);
  }
}

/** Options arrive as JSON text; absent or blank means a free answer. */
export function parseOptions(options: unknown): string[] | null {
  if (options === undefined || options === null) return [];
  if (typeof options !== "string") return null;
  if (options.trim() === "") return [];
  try {
    const parsed: unknown = JSON.parse(options);
    if (Array.isArray(parsed) && parsed.every((o) => typeof o === "string")) return parsed;
  } catch {
    // not JSON
  }
  return null;
}

const implementations: ReadonlyArray<[string, Execute]> = [
  ["getSystemInfo", async () => JSON.parse(await Tool.GetSystemInfo())],
  ["getCwd", async () => ({ path: await Tool.GetCwd() })],
  ["shellAccess", (input, ctx) => withRunId(ctx, (runId) => Tool.ShellAccess(input.script, runId))],
  [
    "askQuestion",
    async (input) => {
      const options = parseOptions(input.options);
      if (options === null) return BAD_OPTIONS;
      return askLocally({
        question: input.question,
        header: input.header ?? "",
        options,
        allowOther: true,
      });
    },
  ],
  ["sshConnect", (input) => SSH.Connect(input.host, input.port ?? 0, input.user, input.keyPath ?? "")],
  [
    "sshRun",
    (input, ctx) => withRunId(ctx, (runId) => SSH.RunRemote(input.sessionId, input.command, runId)),
  ],
  ["sshDisconnect", (input) => SSH.Disconnect(input.sessionId)],
  [
    "sudoAuth",
    async (input) => ((await promptSecret("sudo", `run: ${input.command ?? ""}`)) ? SUDO_GIVEN : SUDO_DECLINED),
  ],
  [
    "secretRequest",
    async (input) => {
      const name = input.name;
      if (typeof name !== "string" || !SECRET_NAME.test(name)) return BAD_SECRET_NAME;
      return (await promptSecret(name, input.reason ?? "")) ? secretGiven(name) : secretDeclined(name);
    },
  ],
  ["getAllowedServers", async () => (await Settings.GetAllowedServers()) ?? []],
  [
    "useSkill",
    async (input) => (await Skills.Read(input.name)) || `No skill named ${JSON.stringify(String(input.name ?? ""))}.`,
  ],
  [
    "generateOverview",
    async (input) => {
      await Overview.GenerateOverview(JSON.stringify(input));
      return "Overview updated.";
    },
  ],
  ["listConnectors", async () => JSON.stringify((await Connectors.CheckAll()) ?? [])],
  ["proposeProviders", async () => `${CARD_SENTENCE} Now stop and wait for them to confirm or change the picks.`],
  [
    "proposePlan",
    async () =>
      `${CARD_SENTENCE} The card carries the approve button, so stop here and run nothing until the user answers.`,
  ],
];

/** The engine's tool order. */
export const toolNames: readonly string[] = implementations.map(([name]) => name);

// A tool the manifest lacks is a build mistake: fail when the module loads, not mid-turn.
for (const name of toolNames) manifestEntry(manifest, name);

/** Runs one tool as the model asked, for an engine that binds the tools elsewhere. */
export function runTool(name: string, input: Record<string, any>, ctx: ToolContext): Promise<unknown> {
  const execute = implementations.find(([n]) => n === name)?.[1];
  if (!execute) return Promise.reject(new Error(`Model tried to call unavailable tool '${name}'.`));
  return execute(input, ctx);
}

/** The fifteen tools for one turn; commands they start are cancelled when `signal` fires. */
export function directTools(ctx: ToolContext, entries: readonly ManifestEntry[] = manifest): Record<string, AiTool> {
  return Object.fromEntries(implementations.map(([name, execute]) => [name, bindTool(entries, name, execute, ctx)]));
}
