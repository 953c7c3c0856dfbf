import { describe, expect, it } from "vitest";
import type { Question } from "@/lib/records";
import { installFakeBridge } from "@/test/fake-bridge";
import { AskStore, toQuestion } from "./ask-store";
import { moreQuestionsLine } from "./question-prompt";

const q = (id: string, extra: Partial<Question> = {}): Question => ({
  id,
  question: `question ${id}`,
  header: "",
  options: null,
  allowOther: true,
  ...extra,
});

async function started(pending: () => unknown) {
  const fake = installFakeBridge({ "Ask.Pending": pending, "Ask.Answer": () => undefined });
  const store = new AskStore();
  await store.init();
  await fake.flush();
  return { fake, store, ids: () => store.pending.map((e) => e.id) };
}

describe("AskStore", () => {
  it("keeps arrival order and never holds an id twice", async () => {
    let releasePending!: (v: Question[]) => void;
    const { fake, store, ids } = await (async () => {
      const fake = installFakeBridge({
        "Ask.Pending": () => new Promise<Question[]>((r) => (releasePending = r)),
        "Ask.Answer": () => undefined,
      });
      const store = new AskStore();
      const init = store.init();
      await fake.flush();
      // Events that arrive before Ask.Pending answers come first.
      fake.emit("ask:question", q("b"));
      fake.emit("ask:question", q("a"));
      fake.emit("ask:question", q("a", { question: "duplicate" }));
      releasePending([q("a"), q("c"), q("b"), q("d")]);
      await init;
      return { fake, store, ids: () => store.pending.map((e) => e.id) };
    })();
    expect(ids()).toEqual(["b", "a", "c", "d"]);
    expect(store.pending[1].question).toBe("question a");
    fake.emit("ask:question", q("c"));
    expect(ids()).toEqual(["b", "a", "c", "d"]);
  });

  it("withdraws cancelled questions, and ignores cancels of unknown ids", async () => {
    const { fake, ids } = await started(() => [q("1"), q("2"), q("3")]);
    fake.emit("ask:cancel", "1");
    expect(ids()).toEqual(["2", "3"]);
    fake.emit("ask:cancel", "nope");
    fake.emit("ask:cancel", { id: "2" });
    expect(ids()).toEqual(["2", "3"]);
  });

  it("answers service questions through Ask.Answer and only once", async () => {
    const { fake, store, ids } = await started(() => null);
    fake.emit("ask:question", q("x1"));
    fake.emit("ask:question", q("x2"));
    await store.answer("x1", "yes");
    await store.answer("x1", "again");
    await store.answer("unknown", "z");
    expect(fake.calls.filter((c) => c.method === "Answer").map((c) => c.args)).toEqual([["x1", "yes"]]);
    expect(ids()).toEqual(["x2"]);
  });

  it("hands local answers back to the caller without calling the services", async () => {
    const { fake, store, ids } = await started(() => [q("svc")]);
    const first = store.askLocally({ question: "Which region?", header: "Region", options: ["eu", "us"], allowOther: true });
    const second = store.askLocally({ question: "Name?", header: "", options: null, allowOther: true });
    expect(ids()).toEqual(["svc", "local-1", "local-2"]);
    await store.answer("local-2", "web-1");
    await store.answer("local-1", "eu");
    await expect(first).resolves.toBe("eu");
    await expect(second).resolves.toBe("web-1");
    expect(fake.calls.some((c) => c.method === "Answer")).toBe(false);
  });

  it("still takes events when Ask.Pending fails", async () => {
    const { fake, ids } = await started(() => {
      throw new Error("bridge down");
    });
    fake.emit("ask:question", q("late"));
    expect(ids()).toEqual(["late"]);
  });

  it("subscribes once however often it is started", async () => {
    const { fake, store, ids } = await started(() => []);
    await store.init();
    fake.emit("ask:question", q("once"));
    expect(ids()).toEqual(["once"]);
    expect(fake.calls.filter((c) => c.method === "Pending")).toHaveLength(1);
  });

  it.each([
    ["no id", { question: "x" }],
    ["empty id", { id: "", question: "x" }],
    ["not an object", "ask me"],
    ["null", null],
  ])("drops a payload with %s", (_name, payload) => {
    expect(toQuestion(payload)).toBeNull();
  });

  it("cleans up a hostile payload's field types", () => {
    expect(toQuestion({ id: "7", question: 5, header: null, options: ["ok", 3, null, "no"], allowOther: "yes", command: "" })).toEqual({
      id: "7",
      question: "",
      header: "",
      options: ["ok", "no"],
      allowOther: false,
    });
  });
});

describe("the more-questions line", () => {
  it.each([
    [0, null],
    [1, null],
    [2, "1 more question waiting"],
    [3, "2 more questions waiting"],
    [12, "11 more questions waiting"],
  ])("%i pending → %j", (count, line) => {
    expect(moreQuestionsLine(count)).toBe(line);
  });
});
