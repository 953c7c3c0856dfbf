import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useHandedOverPrompt } from "./use-handed-over-prompt";

describe("a prompt handed over in the address", () => {
  it("runs once per prompt, with hidden and name, however often the address repeats it", () => {
    const run = vi.fn();
    const { rerender } = renderHook(({ query }) => useHandedOverPrompt(new URLSearchParams(query), run), {
      initialProps: { query: "prompt=Deploy+repo&hidden=1&name=Deploy+api" },
    });
    rerender({ query: "session=abc" });
    rerender({ query: "prompt=Deploy+repo&hidden=1&name=Deploy+api" });
    rerender({ query: "prompt=Fix+this&hidden=0" });
    rerender({ query: "prompt=" });
    expect(run.mock.calls).toEqual([
      ["Deploy repo", true, "Deploy api"],
      ["Fix this", false, undefined],
    ]);
  });
});
