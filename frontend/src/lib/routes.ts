// The three views and the keys that reach them.
import { LayoutGridIcon, SlidersHorizontalIcon, SparklesIcon, type LucideIcon } from "lucide-react";

export interface RouteInfo {
  path: "/overview" | "/assistant" | "/settings";
  title: string;
  icon: LucideIcon;
  section: "main" | "footer";
  /** Lower-case key pressed with Command or Control. */
  shortcut: string | null;
}

export const DEFAULT_ROUTE = "/overview";

export const routes: readonly RouteInfo[] = [
  { path: "/overview", title: "Overview", icon: LayoutGridIcon, section: "main", shortcut: null },
  { path: "/assistant", title: "Assistant", icon: SparklesIcon, section: "main", shortcut: "j" },
  { path: "/settings", title: "Settings", icon: SlidersHorizontalIcon, section: "footer", shortcut: "i" },
];

export function routeFor(path: string): RouteInfo | undefined {
  return routes.find((r) => r.path === path);
}

/** The route a key press leads to: Command or Control held, Alt not held. */
export function shortcutTarget(event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey">): RouteInfo | undefined {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return undefined;
  const key = event.key.toLowerCase();
  return routes.find((r) => r.shortcut === key);
}

/** How a shortcut is written for this platform: ⌘J on macOS, Ctrl+J elsewhere. */
export function shortcutLabel(key: string, mac: boolean): string {
  return mac ? `⌘${key.toUpperCase()}` : `Ctrl+${key.toUpperCase()}`;
}
