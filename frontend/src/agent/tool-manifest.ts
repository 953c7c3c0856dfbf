// The tools' manifest as the model sees it: names, descriptions and input schemas from the one
// file the executable embeds. Free of the services, so the engine's worker can load it too.
import { jsonSchema, tool, type Tool as AiTool } from "ai";
import manifestEntries from "../../../src/mcp/tools.json";

export interface ManifestEntry {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export const manifest: readonly ManifestEntry[] = manifestEntries as ManifestEntry[];

/** What a tool gets besides its input: the turn's abort signal, for cancelling its command. */
export interface ToolContext {
  signal?: AbortSignal;
}

export type Execute = (input: Record<string, any>, ctx: ToolContext) => Promise<unknown>;

export function manifestEntry(entries: readonly ManifestEntry[], name: string): ManifestEntry {
  const entry = entries.find((e) => e.name === name);
  if (!entry) throw new Error(`no manifest entry for tool ${JSON.stringify(name)}`);
  return entry;
}

/** Binds an implementation to the manifest entry of the same name. */
export function bindTool(entries: readonly ManifestEntry[], name: string, execute: Execute, ctx: ToolContext): AiTool {
  const entry = manifestEntry(entries, name);
  return tool({
    description: entry.description,
    // Arguments go to the services as the model wrote them; the services check them.
    inputSchema: jsonSchema<Record<string, any>>(entry.inputSchema as any),
    execute: (input) => execute(input ?? {}, ctx),
  });
}
