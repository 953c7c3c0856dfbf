import { describe, expect, it } from "vitest";
import { shortcutLabel, shortcutTarget } from "./routes";

describe("route shortcuts", () => {
  const press = (key: string, mods: { meta?: boolean; ctrl?: boolean; alt?: boolean } = {}) =>
    shortcutTarget({ key, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, altKey: !!mods.alt })?.path ?? null;

  it.each([
    ["Cmd+J", "j", { meta: true }, "/assistant"],
    ["Ctrl+J", "j", { ctrl: true }, "/assistant"],
    ["Ctrl+Shift+J (key J)", "J", { ctrl: true }, "/assistant"],
    ["Cmd+I", "i", { meta: true }, "/settings"],
    ["Cmd+Alt+J", "j", { meta: true, alt: true }, null],
    ["Ctrl+Alt+I", "i", { ctrl: true, alt: true }, null],
    ["J alone", "j", {}, null],
    ["Cmd+K", "k", { meta: true }, null],
    ["Cmd+B (sidebar, not a route)", "b", { meta: true }, null],
  ])("%s", (_name, key, mods, want) => {
    expect(press(key, mods)).toBe(want);
  });

  it("labels per platform", () => {
    expect(shortcutLabel("j", true)).toBe("⌘J");
    expect(shortcutLabel("i", false)).toBe("Ctrl+I");
  });
});
