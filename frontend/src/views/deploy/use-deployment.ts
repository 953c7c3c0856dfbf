import * as React from "react";
import { useNavigate } from "react-router-dom";
import { logError, reportError } from "@/lib/notices";
import type { ConnectorStatus, Server } from "@/lib/records";
import { App, Connectors, Settings } from "@/lib/services";
import { errorText } from "@/lib/utils";
import { assistantHandOff, AUTO_TARGET, conversationName, deploymentPrompt } from "./deployment";

export type Source = "local" | "github";

/**
 * The dialog's entries and lists. The entries live as long as the component that holds this
 * hook; the lists are read again every time the dialog opens.
 */
export function useDeployment(open: boolean, close: () => void) {
  const navigate = useNavigate();
  const [source, setSource] = React.useState<Source>("local");
  const [folder, setFolder] = React.useState("");
  const [repository, setRepository] = React.useState("");
  const [target, setTarget] = React.useState(AUTO_TARGET);
  const [servers, setServers] = React.useState<Server[]>([]);
  const [connectors, setConnectors] = React.useState<ConnectorStatus[]>([]);
  const [workspaces, setWorkspaces] = React.useState("");
  const [preparing, setPreparing] = React.useState(false);
  // Why the last start failed, shown whole in the dialog until the entry changes.
  const [failure, setFailure] = React.useState<string>();
  // Closing the dialog while the project is prepared gives up on it: nothing moves afterwards.
  const stillOpen = React.useRef(open);
  stillOpen.current = open;

  React.useEffect(() => {
    if (!open) return;
    let live = true;
    // A failure here reaches the page's global handler.
    void Settings.GetAllowedServers().then((list) => live && setServers(list ?? []));
    void Connectors.CheckAll().then((list) => live && setConnectors((list ?? []).filter((c) => c.installed)));
    void App.WorkspacesDir().then((dir) => live && setWorkspaces(dir ?? ""));
    return () => {
      live = false;
    };
  }, [open]);

  const input = (source === "local" ? folder : repository).trim();
  const canStart = input !== "" && !preparing && (source === "local" || workspaces !== "");

  const browse = async () => {
    try {
      const chosen = await App.ChooseDirectory();
      if (chosen) setFolder(chosen);
    } catch (error) {
      reportError("Could not open the folder picker", error);
    }
  };

  const start = async () => {
    if (!input || preparing) return;
    setPreparing(true);
    setFailure(undefined);
    let address: string;
    try {
      const projectFolder = source === "local" ? input : await App.CloneRepo(input);
      // A clone finished after the dialog was closed stays in the workspaces folder, unused.
      if (!stillOpen.current) {
        setPreparing(false);
        return;
      }
      await App.ChangeCwd(projectFolder);
      const name = conversationName(projectFolder);
      const path = await App.ShellPath(projectFolder);
      address = assistantHandOff(deploymentPrompt(path, target), name);
    } catch (error) {
      void logError("app", "Could not prepare the project", error);
      setFailure(errorText(error));
      setPreparing(false);
      return;
    }
    setPreparing(false);
    if (!stillOpen.current) return;
    close();
    navigate(address);
  };

  const edit =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      set(value);
      setFailure(undefined);
    };

  return {
    source,
    setSource: edit(setSource),
    folder,
    setFolder: edit(setFolder),
    repository,
    setRepository: edit(setRepository),
    target,
    setTarget,
    servers,
    connectors,
    workspaces,
    preparing,
    failure,
    canStart,
    browse,
    start,
  };
}
