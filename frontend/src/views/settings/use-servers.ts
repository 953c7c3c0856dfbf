import * as React from "react";
import { reportError } from "@/lib/notices";
import type { Server } from "@/lib/records";
import { Settings } from "@/lib/services";

/** The allowed servers, read when the page opens and after every change. */
export function useServers() {
  const [servers, setServers] = React.useState<Server[] | null>(null);

  const reload = React.useCallback(async () => {
    try {
      setServers((await Settings.GetAllowedServers()) ?? []);
    } catch (error) {
      setServers((current) => current ?? []);
      reportError("Failed to load servers", error);
    }
  }, []);

  React.useEffect(() => {
    void reload();
  }, [reload]);

  const remove = async (server: Server) => {
    try {
      await Settings.RemoveServer(server.id);
    } catch (error) {
      reportError("Failed to remove server", error);
      return;
    }
    await reload();
  };

  return { servers, reload, remove };
}
