import * as React from "react";
import type { ProviderId } from "@/lib/records";
import { loadSettings } from "@/lib/settings";

export interface AssistantSettings {
  showToolCalls: boolean;
  /** Absent until the settings are read. */
  provider?: ProviderId;
}

/**
 * The settings the view needs, read once when it appears; a failed read keeps the defaults.
 * Later changes are seen the next time the view is shown.
 */
export function useAssistantSettings(): AssistantSettings {
  const [settings, setSettings] = React.useState<AssistantSettings>({ showToolCalls: true });
  React.useEffect(() => {
    let live = true;
    loadSettings().then(
      (s) => live && setSettings({ showToolCalls: s.showToolCalls, provider: s.provider }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return settings;
}
