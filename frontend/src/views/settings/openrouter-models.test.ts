import { afterEach, describe, expect, it, vi } from "vitest";
import { fetchOpenRouterModels, resetOpenRouterModelsForTest } from "./openrouter-models";

afterEach(resetOpenRouterModelsForTest);

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe("fetchOpenRouterModels", () => {
  it("asks once, without a key, and keeps the list", async () => {
    const fetchFn = vi.fn(async () =>
      json(200, { data: [{ id: "anthropic/claude-sonnet-4", name: "Anthropic: Claude Sonnet 4", pricing: {} }, { id: "x/y" }, { name: "no id" }] }),
    );
    const [a, b] = await Promise.all([fetchOpenRouterModels(fetchFn), fetchOpenRouterModels(fetchFn)]);
    expect(a).toEqual([
      { id: "anthropic/claude-sonnet-4", name: "Anthropic: Claude Sonnet 4" },
      { id: "x/y", name: "x/y" },
    ]);
    expect(b).toBe(a);
    expect(await fetchOpenRouterModels(fetchFn)).toBe(a);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    expect(fetchFn).toHaveBeenCalledWith("https://openrouter.ai/api/v1/models");
  });

  it("reports a failed status and tries again next time", async () => {
    const fetchFn = vi
      .fn<typeof fetch>()
      .mockResolvedValueOnce(json(503, { error: "busy" }))
      .mockResolvedValueOnce(json(200, { data: [{ id: "a/b", name: "B" }] }));
    await expect(fetchOpenRouterModels(fetchFn)).rejects.toThrow("Model list failed: 503");
    expect(await fetchOpenRouterModels(fetchFn)).toEqual([{ id: "a/b", name: "B" }]);
    expect(fetchFn).toHaveBeenCalledTimes(2);
  });
});
