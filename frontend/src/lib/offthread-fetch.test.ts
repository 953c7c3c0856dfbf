import { describe, expect, it, vi } from "vitest";
import { LARGE_BODY, offThreadFetch, type RequestWorker, type WorkerReply, type WorkerRequest } from "./offthread-fetch";

/** A worker that answers each request with `answer`, or fails to load when `answer` is "broken". */
function fakeWorker(answer: ((r: WorkerRequest) => Omit<WorkerReply, "id">) | "broken") {
  const seen: WorkerRequest[] = [];
  const worker: RequestWorker = {
    onmessage: null,
    onerror: null,
    postMessage(request) {
      seen.push(request);
      setTimeout(() => {
        if (answer === "broken") worker.onerror?.(new Event("error"));
        else worker.onmessage?.({ data: { id: request.id, ...answer(request) } } as MessageEvent<WorkerReply>);
      });
    },
  };
  return { worker, seen };
}

const large = "x".repeat(LARGE_BODY);
const post = (body: string) => ({ method: "POST", body, headers: { "Content-Type": "application/json" } });

describe("large request bodies go out from a worker", () => {
  it("small bodies and bodiless requests stay on the page; large ones go through the worker", async () => {
    const direct = vi.fn(async () => new Response("direct", { status: 200 }));
    const { worker, seen } = fakeWorker((r) => ({ status: 202, text: `got ${(r.init.body as string).length}` }));
    const start = vi.fn(() => worker);
    const fetch = offThreadFetch(direct, start);

    expect(await (await fetch("/bridge/call", post("small"))).text()).toBe("direct");
    expect(await (await fetch("/bridge/events", {})).text()).toBe("direct");
    expect(start).not.toHaveBeenCalled();

    const [a, b] = await Promise.all([fetch("/bridge/call", post(large)), fetch("/bridge/call", post(`${large}yy`))]);
    expect([a.status, await a.text(), b.status, await b.text()]).toEqual([202, `got ${LARGE_BODY}`, 202, `got ${LARGE_BODY + 2}`]);
    expect(seen.map((r) => [r.url, r.init.method, r.init.headers])).toEqual([
      ["/bridge/call", "POST", { "Content-Type": "application/json" }],
      ["/bridge/call", "POST", { "Content-Type": "application/json" }],
    ]);
    expect(start).toHaveBeenCalledTimes(1);
    expect(direct).toHaveBeenCalledTimes(2);
  });

  it("a network failure in the worker fails the request as fetch would", async () => {
    const { worker } = fakeWorker(() => ({ failed: "Failed to fetch" }) as never);
    const fetch = offThreadFetch(vi.fn(), () => worker);
    await expect(fetch("/bridge/call", post(large))).rejects.toThrow(new TypeError("Failed to fetch"));
  });

  it("a worker that cannot load, or none at all, leaves every request to the page, none lost", async () => {
    const direct = vi.fn(async (_url: string, init: RequestInit) => new Response(`direct ${(init.body as string).length}`));
    const { worker, seen } = fakeWorker("broken");
    const fetch = offThreadFetch(direct, () => worker);
    const first = await fetch("/bridge/call", post(large));
    expect(await first.text()).toBe(`direct ${LARGE_BODY}`);
    expect(seen).toHaveLength(1);
    await fetch("/bridge/call", post(large));
    expect(seen).toHaveLength(1);
    expect(direct).toHaveBeenCalledTimes(2);

    const none = offThreadFetch(direct, () => null);
    expect(await (await none("/bridge/call", post(large))).text()).toBe(`direct ${LARGE_BODY}`);
  });
});
