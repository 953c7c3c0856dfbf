import { describe, expect, it } from "vitest";
import { Bridge, LOST_CONNECTION, ServiceError } from "./bridge";
import { FakeStream, installFakeBridge } from "@/test/fake-bridge";

describe("bridge", () => {
  it("routes results and errors to their calls by id, whatever order they arrive in", async () => {
    const fake = installFakeBridge();
    let releaseSlow!: () => void;
    fake.handle("Harness.Run", () => new Promise<string>((r) => (releaseSlow = () => r("slow done"))));
    fake.handle("App.Version", () => ({ current: "0.9.7", latest: "" }));
    fake.handle("Sessions.Get", () => {
      throw new Error("decode sessions/x.json: unexpected end of JSON input");
    });

    const slow = fake.bridge.call("Harness", "Run", "claude-code", "hi", "", "run-1");
    const fast = fake.bridge.call("App", "Version");
    const failing = fake.bridge.call("Sessions", "Get", "x");
    await expect(fast).resolves.toEqual({ current: "0.9.7", latest: "" });
    const err = (await failing.catch((e: unknown) => e)) as Error;
    expect(err).toBeInstanceOf(ServiceError);
    expect(err.message).toBe("decode sessions/x.json: unexpected end of JSON input");
    releaseSlow();
    await expect(slow).resolves.toBe("slow done");
    expect(fake.calls.map((c) => [c.service, c.method, c.args])).toEqual([
      ["Harness", "Run", ["claude-code", "hi", "", "run-1"]],
      ["App", "Version", []],
      ["Sessions", "Get", ["x"]],
    ]);
  });

  it("delivers events to every subscriber until it unsubscribes, even when one throws", async () => {
    const fake = installFakeBridge();
    const seen: unknown[][] = [];
    const offA = fake.bridge.on("secret:request", (...args) => seen.push(["a", ...args]));
    fake.bridge.on("secret:request", () => {
      throw new Error("subscriber bug");
    });
    fake.bridge.on("secret:request", (...args) => seen.push(["c", ...args]));
    const errors: unknown[] = [];
    const origQueue = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (fn) => origQueue(() => {
      try {
        fn();
      } catch (e) {
        errors.push(e);
      }
    });
    try {
      fake.emit("secret:request", "DB_PASSWORD", "connect to prod");
      offA();
      fake.emit("secret:request", "sudo", "run: apt upgrade");
      fake.emit("ask:cancel", "ignored");
      await new Promise((r) => setTimeout(r, 0));
    } finally {
      globalThis.queueMicrotask = origQueue;
    }
    expect(seen).toEqual([
      ["a", "DB_PASSWORD", "connect to prod"],
      ["c", "DB_PASSWORD", "connect to prod"],
      ["c", "sudo", "run: apt upgrade"],
    ]);
    expect(errors).toHaveLength(2);
  });

  it("ignores messages that are not its protocol", async () => {
    const fake = installFakeBridge({ "App.Version": () => ({ current: "1", latest: "" }) });
    const seen: unknown[] = [];
    fake.bridge.on("x", (...a) => seen.push(a));
    const s = fake.streams[0];
    for (const junk of ["not json", "null", "42", '{"type":"event"}', '{"type":"result","id":999}', '{"type":"hello"}']) {
      s.onmessage?.({ data: junk });
    }
    await expect(fake.bridge.call("App", "Version")).resolves.toEqual({ current: "1", latest: "" });
    expect(seen).toEqual([]);
  });

  it.each([
    ["a refused POST", 403, "forbidden", /refused App\.Version \(HTTP 403: forbidden\)/],
    ["a failed fetch", 0, "", /not reachable/],
  ])("fails the call with advice on %s", async (_name, status, body, pattern) => {
    const stream = new FakeStream();
    const bridge = new Bridge({
      openEvents: () => {
        queueMicrotask(() => stream.send({ type: "hello", page: "p" }));
        return stream;
      },
      fetch: async () => {
        if (status === 0) throw new TypeError("Failed to fetch");
        return new Response(body, { status });
      },
    });
    const err = (await bridge.call("App", "Version").catch((e: unknown) => e)) as Error;
    expect(err.message).toMatch(pattern);
    expect(err.message).toMatch(/restart Korvane/);
  });

  it("fails calls in flight when the stream closes for good, and reconnects on the next call", async () => {
    const fake = installFakeBridge({ "Ask.Answer": () => new Promise(() => {}), "App.Version": () => "v" });
    const hanging = fake.bridge.call("Ask", "Answer", "q1", "yes");
    await fake.flush();
    const first = fake.streams[0];
    first.readyState = 2;
    first.onerror?.({});
    await expect(hanging).rejects.toThrow(LOST_CONNECTION);
    await expect(fake.bridge.call("App", "Version")).resolves.toBe("v");
    expect(fake.streams).toHaveLength(2);
  });

  it("fails calls made under an old page id when a new hello arrives", async () => {
    const fake = installFakeBridge({ "Ask.Answer": () => new Promise(() => {}) });
    const hanging = fake.bridge.call("Ask", "Answer", "q1", "yes");
    await fake.flush();
    fake.streams[0].send({ type: "hello", page: "page-after-restart" });
    await expect(hanging).rejects.toThrow(LOST_CONNECTION);
  });
});
