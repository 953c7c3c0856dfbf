import * as React from "react";
import type { VersionInfo } from "@/lib/records";
import { reportError } from "@/lib/notices";
import { App } from "@/lib/services";
import { openExternal } from "@/lib/shell";

export type UpdateState = "available" | "downloading" | "ready" | "failed";

/** Where "download manually" leads; a setting of the build. */
export const DOWNLOAD_PAGE: string = import.meta.env.VITE_KORVANE_DOWNLOAD_PAGE || "https://korvane.app/download";

export function useUpdate() {
  const [info, setInfo] = React.useState<VersionInfo | null>(null);
  const [checking, setChecking] = React.useState(false);
  const [state, setState] = React.useState<UpdateState>("available");

  const check = React.useCallback(async () => {
    setChecking(true);
    try {
      const v = await App.Version();
      // Nothing is shown until the running version is known; a blank answer changes nothing.
      if (v && typeof v.current === "string" && v.current !== "") {
        setInfo({ current: v.current, latest: typeof v.latest === "string" ? v.latest : "" });
      }
    } catch {
      // Version never fails by design; a broken bridge just leaves the indicator as it was.
    } finally {
      setChecking(false);
    }
  }, []);

  React.useEffect(() => {
    void check();
  }, [check]);

  const act = React.useCallback(async () => {
    if (state === "available") {
      setState("downloading");
      try {
        await App.Update();
        setState("ready");
      } catch (error) {
        reportError("Update failed", error);
        setState("failed");
      }
    } else if (state === "ready") {
      try {
        await App.Restart();
      } catch (error) {
        reportError("Restart failed", error);
        setState("failed");
      }
    } else if (state === "failed") {
      await openExternal(DOWNLOAD_PAGE);
    }
  }, [state]);

  const updateAvailable = !!info && info.latest !== "" && info.latest !== info.current;
  return { info, checking, check, state, act, updateAvailable };
}
