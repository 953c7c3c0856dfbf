import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import bootScript from "../../public/theme-boot.js?raw";
import { applyTheme, getMode, getTheme, MODE_KEY, setMode, setTheme, THEME_KEY, themes } from "./themes";


function preferDark(dark: boolean) {
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({
        matches: query.includes("dark") && dark,
        media: query,
        addEventListener() {},
        removeEventListener() {},
      }) as unknown as MediaQueryList,
  );
}

function rootState() {
  const root = document.documentElement;
  return { theme: root.getAttribute("data-theme"), dark: root.classList.contains("dark") };
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.classList.remove("dark");
});
afterEach(() => localStorage.clear());

// Each case runs through both the module and the blocking boot script, which must agree.
const cases: Array<[string, string | null, string | null, boolean, { theme: string; dark: boolean }]> = [
  ["nothing stored, light system", null, null, false, { theme: "graphite", dark: false }],
  ["nothing stored, dark system", null, null, true, { theme: "graphite", dark: true }],
  ["stored theme and mode", "zen", "dark", false, { theme: "zen", dark: true }],
  ["stored light beats a dark system", "amber", "light", true, { theme: "amber", dark: false }],
  ["unknown theme falls back to graphite", "solarized", "light", false, { theme: "graphite", dark: false }],
  ["theme id in the wrong case", "Coffee", null, false, { theme: "graphite", dark: false }],
  ["odd mode follows the system", "coffee", "auto", true, { theme: "coffee", dark: true }],
  ["odd mode follows a light system", "coffee", "DARK", false, { theme: "coffee", dark: false }],
];

describe.each([
  ["applyTheme", () => applyTheme()],
  ["theme-boot.js", () => new Function(bootScript)()],
])("%s", (_name, apply) => {
  it.each(cases)("%s", (_case, theme, mode, systemDark, want) => {
    preferDark(systemDark);
    if (theme !== null) localStorage.setItem(THEME_KEY, theme);
    if (mode !== null) localStorage.setItem(MODE_KEY, mode);
    apply();
    expect(rootState()).toEqual(want);
  });
});

describe("theme choice", () => {
  it("stores and applies at once", () => {
    preferDark(false);
    setTheme("amber");
    setMode("dark");
    expect(localStorage.getItem(THEME_KEY)).toBe("amber");
    expect(localStorage.getItem(MODE_KEY)).toBe("dark");
    expect(rootState()).toEqual({ theme: "amber", dark: true });
    expect(getTheme()).toBe("amber");
    expect(getMode()).toBe("dark");
  });

  it("lists the four themes in order", () => {
    expect(themes.map((t) => t.id)).toEqual(["graphite", "coffee", "amber", "zen"]);
  });
});
