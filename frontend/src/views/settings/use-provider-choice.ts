import * as React from "react";
import { reportError } from "@/lib/notices";
import { providerById, type Provider } from "@/lib/providers";
import type { ProviderId } from "@/lib/records";
import { loadSettings, saveSettings } from "@/lib/settings";

/** Which provider drives the chat, with the one-time confirmation for experimental ones. */
export function useProviderChoice() {
  const [selected, setSelected] = React.useState<ProviderId>("openrouter");
  const [acknowledged, setAcknowledged] = React.useState<string[]>([]);
  const [confirming, setConfirming] = React.useState<Provider | null>(null);

  React.useEffect(() => {
    let live = true;
    loadSettings().then(
      (s) => {
        if (!live) return;
        setSelected(s.provider);
        setAcknowledged(s.experimentalAck);
      },
      () => {}, // the default stays selected
    );
    return () => {
      live = false;
    };
  }, []);

  const select = async (id: ProviderId, ack: readonly string[] = acknowledged) => {
    const provider = providerById(id);
    if (provider?.stage === "experimental" && !ack.includes(id)) {
      setConfirming(provider);
      return;
    }
    setSelected(id);
    try {
      await saveSettings({ provider: id });
    } catch (error) {
      reportError("Failed to switch provider", error, { source: "provider" });
    }
  };

  const confirm = async () => {
    if (!confirming) return;
    const next = [...acknowledged, confirming.id];
    try {
      await saveSettings({ experimentalAck: next });
    } catch (error) {
      reportError("Failed to switch provider", error, { source: "provider" });
      return;
    }
    setAcknowledged(next);
    await select(confirming.id, next);
  };

  const dismiss = () => setConfirming(null);

  return { selected, select, confirming, confirm, dismiss };
}
