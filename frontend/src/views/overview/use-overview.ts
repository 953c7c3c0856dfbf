import * as React from "react";
import { OVERVIEW_RUN, agentRunStore, useAgentRuns, useIsRunning } from "@/agent/run-store";
import { on } from "@/lib/bridge";
import type { OverviewData, Server } from "@/lib/records";
import { events, Overview, Settings } from "@/lib/services";
import { onSnapshot, stopSnapshot, takeSnapshot } from "./snapshot";

/** The stored snapshot, the servers to offer as sources, and the snapshot run's state. */
export function useOverview() {
  // null until the first read returns; a failed read keeps it so (the global handler reports it).
  const [data, setData] = React.useState<OverviewData | null>(null);
  const [servers, setServers] = React.useState<Server[]>([]);
  const generating = useIsRunning(OVERVIEW_RUN);
  const lastError = useAgentRuns()[OVERVIEW_RUN]?.error;

  React.useEffect(() => {
    let live = true;
    const read = () => void Overview.Get().then((d) => live && setData(d));
    read();
    void Settings.GetAllowedServers().then((list) => live && setServers(list ?? []));
    const offUpdated = on(events.overviewUpdated, read);
    const offSnapshot = onSnapshot((d) => live && setData(d));
    return () => {
      live = false;
      offUpdated();
      offSnapshot();
    };
  }, []);

  const snapshot = React.useCallback((scope: string) => void takeSnapshot(servers, scope), [servers]);
  const stop = React.useCallback(() => stopSnapshot(agentRunStore), []);

  return { data, servers, generating, lastError, snapshot, stop };
}
