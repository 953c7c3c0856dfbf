import { describe, expect, it } from "vitest";
import { cn } from "./utils";

describe("cn", () => {
  it("keeps a type-scale size next to a text colour, and lets a later size win", () => {
    expect(cn("text-micro", "text-muted-foreground")).toBe("text-micro text-muted-foreground");
    expect(cn("text-sm text-meta")).toBe("text-meta");
    expect(cn("px-2 px-4")).toBe("px-4");
  });
});
