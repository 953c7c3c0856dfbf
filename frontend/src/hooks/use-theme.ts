import * as React from "react";
import { getMode, getTheme, THEME_CHANGED, type Mode, type ThemeId } from "@/lib/themes";

function subscribe(notify: () => void) {
  window.addEventListener(THEME_CHANGED, notify);
  const mql = window.matchMedia?.("(prefers-color-scheme: dark)");
  mql?.addEventListener("change", notify);
  return () => {
    window.removeEventListener(THEME_CHANGED, notify);
    mql?.removeEventListener("change", notify);
  };
}

/** The mode on the page now (follows the applied theme, not the stored value). */
export function useMode(): Mode {
  return React.useSyncExternalStore(subscribe, () =>
    document.documentElement.classList.contains("dark") ? "dark" : "light",
  );
}

/** The stored theme and mode; re-renders when either is applied again. */
export function useThemeChoice(): { theme: ThemeId; mode: Mode } {
  const theme = React.useSyncExternalStore(subscribe, getTheme);
  const mode = React.useSyncExternalStore(subscribe, getMode);
  return { theme, mode };
}
