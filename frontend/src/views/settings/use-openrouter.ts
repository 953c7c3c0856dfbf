import * as React from "react";
import { logError, reportError, toastSuccess } from "@/lib/notices";
import type { Model } from "@/lib/records";
import { Settings } from "@/lib/services";
import { loadSettings, saveSettings } from "@/lib/settings";
import { fetchOpenRouterModels } from "./openrouter-models";

/** The OpenRouter row's key and model: read on opening, written only by Save and Remove. */
export function useOpenRouterKey() {
  const [key, setKeyText] = React.useState("");
  const [model, setModelId] = React.useState("");
  const [saved, setSaved] = React.useState(false);
  const [busy, setBusy] = React.useState(false);

  React.useEffect(() => {
    let live = true;
    Settings.GetAPIKey().then(
      (stored) => {
        if (!live) return;
        setKeyText(stored ?? "");
        setSaved(!!stored);
      },
      (error) => reportError("Failed to load key", error, { source: "provider" }),
    );
    loadSettings().then(
      (s) => live && setModelId(s.model),
      (error) => reportError("Failed to load model", error, { source: "provider" }),
    );
    return () => {
      live = false;
    };
  }, []);

  // Any edit takes effect only after Save.
  const setKey = (text: string) => {
    setKeyText(text);
    setSaved(false);
  };
  const setModel = (id: string) => {
    setModelId(id);
    setSaved(false);
  };

  const save = async () => {
    if (busy) return;
    const trimmed = key.trim();
    if (!trimmed) {
      reportError("Enter a key first.");
      return;
    }
    setBusy(true);
    try {
      await Settings.SetAPIKey(trimmed);
      await saveSettings({ model: model.trim() });
      setKeyText(trimmed);
      setSaved(true);
      toastSuccess("Saved");
    } catch (error) {
      reportError("Save failed", error, { source: "provider" });
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await Settings.DeleteAPIKey();
      await saveSettings({ model: "" });
      setKeyText("");
      setModelId("");
      setSaved(false);
      toastSuccess("Removed from keychain.");
    } catch (error) {
      reportError("Remove failed", error, { source: "provider" });
    } finally {
      setBusy(false);
    }
  };

  return { key, setKey, model, setModel, saved, busy, save, remove };
}

/** OpenRouter's models, asked for the first time the row is opened (and again after a failure). */
export function useOpenRouterModels(expanded: boolean) {
  const [models, setModels] = React.useState<Model[]>([]);
  const [loading, setLoading] = React.useState(false);

  React.useEffect(() => {
    if (!expanded) return;
    let live = true;
    setLoading(true);
    fetchOpenRouterModels()
      .then(
        (list) => live && setModels(list),
        (error) => {
          void logError("provider", "Failed to load OpenRouter models", error);
          if (live) setModels([]);
        },
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [expanded]);

  return { models, loading };
}
