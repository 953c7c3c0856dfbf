import * as React from "react";
import { logError, reportError } from "@/lib/notices";
import type { AgentStatus, HarnessId, Model } from "@/lib/records";
import { Harness } from "@/lib/services";
import { loadSettings, setAgentModel } from "@/lib/settings";

/** One harness row's state: detection, its model list while open, and the chosen model. */
export function useHarness(id: HarnessId, expanded: boolean) {
  // null while the check runs, and for good when it fails.
  const [status, setStatus] = React.useState<AgentStatus | null>(null);
  const [models, setModels] = React.useState<Model[]>([]);
  const [loadingModels, setLoadingModels] = React.useState(false);
  const [model, setModelId] = React.useState("");

  React.useEffect(() => {
    let live = true;
    Harness.Check(id).then(
      (s) => live && setStatus(s),
      (error) => void logError("provider", `Failed to detect ${id}`, error),
    );
    loadSettings().then(
      (s) => live && setModelId(s.agentModels[id] ?? ""),
      () => {}, // the picker shows the default
    );
    return () => {
      live = false;
    };
  }, [id]);

  const installed = status?.installed === true;

  // Asked again every time the row opens: the tool's list may change while Korvane runs.
  React.useEffect(() => {
    if (!expanded || !installed) return;
    let live = true;
    setLoadingModels(true);
    Harness.Models(id)
      .then(
        (list) => live && setModels(list ?? []),
        (error) => void logError("provider", `Failed to list ${id} models`, error),
      )
      .finally(() => live && setLoadingModels(false));
    return () => {
      live = false;
    };
  }, [id, expanded, installed]);

  const chooseModel = async (modelId: string) => {
    const before = model;
    setModelId(modelId);
    try {
      await setAgentModel(id, modelId);
    } catch (error) {
      setModelId(before);
      reportError("Failed to set model", error, { source: "provider" });
    }
  };

  return { status, installed, models, loadingModels, model, chooseModel };
}
