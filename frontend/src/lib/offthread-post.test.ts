import { describe, expect, it, vi } from "vitest";
import { LARGE_TEXT, offThreadPost, type RequestWorker, type WorkerReply, type WorkerRequest } from "./offthread-post";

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

const large = "x".repeat(LARGE_TEXT);
const call = (text: string) => ({ id: 1, page: "p", service: "Sessions", method: "Save", args: ["id", "name", text] });
const textOf = (value: unknown) => (value as ReturnType<typeof call>).args[2];

/** A page-side fetch that answers with the length of the call's text, as the worker's does. */
const directFetch = () =>
  vi.fn(async (_url: string, init: RequestInit) => {
    expect(init).toMatchObject({ method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" } });
    return new Response(`direct ${textOf(JSON.parse(init.body as string)).length}`, { status: 202 });
  });

describe("calls carrying a large text go out from a worker", () => {
  it("small calls stay on the page; large ones go to the worker unencoded, and their answers come back", async () => {
    const direct = directFetch();
    const { worker, seen } = fakeWorker((r) => ({ status: 202, text: `worker ${textOf(r.value).length}` }));
    const start = vi.fn(() => worker);
    const post = offThreadPost(direct, start);

    expect(await (await post("/bridge/call", call("small"))).text()).toBe("direct 5");
    expect(start).not.toHaveBeenCalled();

    const [a, b] = await Promise.all([post("/bridge/call", call(large)), post("/bridge/call", call(`${large}yy`))]);
    expect([a.status, await a.text(), b.status, await b.text()]).toEqual([202, `worker ${LARGE_TEXT}`, 202, `worker ${LARGE_TEXT + 2}`]);
    expect(seen.map((r) => [r.url, textOf(r.value).length])).toEqual([
      ["/bridge/call", LARGE_TEXT],
      ["/bridge/call", LARGE_TEXT + 2],
    ]);
    expect(start).toHaveBeenCalledTimes(1);
    expect(direct).toHaveBeenCalledTimes(1);
  });

  it("a network failure in the worker fails the call as fetch would", async () => {
    const { worker } = fakeWorker(() => ({ failed: "Failed to fetch" }) as never);
    const post = offThreadPost(vi.fn(), () => worker);
    await expect(post("/bridge/call", call(large))).rejects.toThrow(new TypeError("Failed to fetch"));
  });

  it("a worker that cannot load, or none at all, leaves every call to the page, none lost", async () => {
    const direct = directFetch();
    const { worker, seen } = fakeWorker("broken");
    const post = offThreadPost(direct, () => worker);
    expect(await (await post("/bridge/call", call(large))).text()).toBe(`direct ${LARGE_TEXT}`);
    expect(seen).toHaveLength(1);
    await post("/bridge/call", call(large));
    expect(seen).toHaveLength(1);
    expect(direct).toHaveBeenCalledTimes(2);

    const none = offThreadPost(direct, () => null);
    expect(await (await none("/bridge/call", call(large))).text()).toBe(`direct ${LARGE_TEXT}`);
  });
});
