// The four themes and the stored choice of theme and mode. public/theme-boot.js applies the
// same rules before the first paint; keep the two in step (a test checks they agree).

export type ThemeId = "graphite" | "coffee" | "amber" | "zen";
export type Mode = "light" | "dark";

export interface Theme {
  id: ThemeId;
  label: string;
  blurb: string;
  /** Background, foreground and accent, for the picker's preview. */
  swatch: readonly [string, string, string];
}

export const themes: readonly Theme[] = [
  { id: "graphite", label: "Graphite", blurb: "Machined neutrals, one roast accent.", swatch: ["#FAFAFA", "#15161A", "#E0652E"] },
  { id: "coffee", label: "Coffee", blurb: "Warm espresso — the Korvane original.", swatch: ["#F8F4EF", "#36261B", "#E0652E"] },
  { id: "amber", label: "Amber", blurb: "Warm minimal — cream, amber, soft edges.", swatch: ["#FAF9F5", "#3A3A33", "#CA6A44"] },
  { id: "zen", label: "Zen", blurb: "Paper and graphite — quiet, almost colourless.", swatch: ["#e9e4d8", "#1e1e1e", "#e0553a"] },
];

export const THEME_KEY = "korvane.theme";
export const MODE_KEY = "korvane.mode";
export const DEFAULT_THEME: ThemeId = "graphite";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The stored theme; anything not one of the four is graphite. */
export function getTheme(): ThemeId {
  const stored = storage()?.getItem(THEME_KEY);
  return themes.some((t) => t.id === stored) ? (stored as ThemeId) : DEFAULT_THEME;
}

/** The stored mode, or null when the system's preference decides. */
export function getStoredMode(): Mode | null {
  const stored = storage()?.getItem(MODE_KEY);
  return stored === "light" || stored === "dark" ? stored : null;
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

/** The mode in force now: the stored one, else the system's at this moment. */
export function getMode(): Mode {
  return getStoredMode() ?? (systemPrefersDark() ? "dark" : "light");
}

/** Puts the stored theme and mode on the page root. */
export function applyTheme(): void {
  const root = document.documentElement;
  root.setAttribute("data-theme", getTheme());
  root.classList.toggle("dark", getMode() === "dark");
  window.dispatchEvent(new Event(THEME_CHANGED));
}

export function setTheme(id: ThemeId): void {
  storage()?.setItem(THEME_KEY, id);
  applyTheme();
}

export function setMode(mode: Mode): void {
  storage()?.setItem(MODE_KEY, mode);
  applyTheme();
}

/** Window event raised after the theme or mode was applied. */
export const THEME_CHANGED = "korvane:theme-changed";
