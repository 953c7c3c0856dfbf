// Taking a snapshot: a hidden agent turn, registered under "overview" in the run table so it
// outlives the page that started it. The page learns of the new record through onSnapshot.
import { agentRunStore, OVERVIEW_RUN, type AgentRunStore } from "@/agent/run-store";
import type { runAgent } from "@/agent/run-agent";
import type { OverviewData, Server } from "@/lib/records";
import { Overview } from "@/lib/services";
import { errorText } from "@/lib/utils";
import { buildOverviewPrompt, type SnapshotScope } from "./overview-prompt";

type Listener = (data: OverviewData) => void;
const listeners = new Set<Listener>();

/** Calls `listener` with the record read after every snapshot run; returns the unsubscribe. */
export function onSnapshot(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export interface SnapshotDeps {
  runAgent: typeof runAgent;
  readOverview: () => Promise<OverviewData>;
  store: AgentRunStore;
}

// The engines are large and the Overview is the first screen; they load when a snapshot starts.
const defaultDeps: SnapshotDeps = {
  runAgent: async (...args) => (await import("@/agent/run-agent")).runAgent(...args),
  readOverview: () => Overview.Get(),
  store: agentRunStore,
};

/**
 * Starts a snapshot of `scope` unless one is running or the scope names no source. Resolves when
 * the run has ended; its failure is kept in the run table, never thrown.
 */
export async function takeSnapshot(
  servers: readonly Server[],
  scope: SnapshotScope,
  deps: SnapshotDeps = defaultDeps,
): Promise<void> {
  const prompt = buildOverviewPrompt(servers, scope);
  if (prompt === null || deps.store.isRunning(OVERVIEW_RUN)) return;
  const controller = new AbortController();
  deps.store.start(OVERVIEW_RUN, () => controller.abort());
  try {
    await deps.runAgent([{ role: "user", content: prompt }], undefined, controller.signal, undefined);
    const data = await deps.readOverview();
    for (const listener of [...listeners]) listener(data);
    deps.store.finish(OVERVIEW_RUN);
  } catch (error) {
    deps.store.finish(OVERVIEW_RUN, errorText(error) || "The snapshot failed.");
  }
}

export function stopSnapshot(store: AgentRunStore = agentRunStore): void {
  store.stop(OVERVIEW_RUN);
}
