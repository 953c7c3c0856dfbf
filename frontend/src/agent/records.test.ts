import { describe, expect, it } from "vitest";
import { completedResult, failedStep, historyFor, partialResult, runningStep, succeededStep, type ModelMessage } from "./records";

describe("the history rule", () => {
  const earlier: ModelMessage[] = [
    { role: "user", content: "check disk" },
    { role: "assistant", content: "42% used" },
  ];

  it("a new turn sends the last result's messages plus its prompt", () => {
    expect(historyFor(null, "hi")).toEqual([{ role: "user", content: "hi" }]);
    expect(historyFor(completedResult([], earlier), "and memory?")).toEqual([...earlier, { role: "user", content: "and memory?" }]);
  });

  it("a stopped run reports the history it was given, so its answer is not history", () => {
    const given = historyFor(completedResult([], earlier), "restart nginx");
    const stopped = partialResult(given, { text: "Restarting…", steps: [runningStep("c1", "sshRun", { command: "x" })] });
    expect(stopped.messages).toBe(given);
    expect(historyFor(stopped, "try again")).toEqual([...given, { role: "user", content: "try again" }]);
  });

  it("only a completed run extends the history", () => {
    const given = historyFor(null, "hi");
    const done = completedResult(given, [{ role: "assistant", content: "hello" }], { text: "hello", harnessSessionId: "s-1" });
    expect(done.messages).toEqual([...given, { role: "assistant", content: "hello" }]);
    expect(done.harnessSessionId).toBe("s-1");
    expect("harnessSessionId" in partialResult(given)).toBe(false);
  });
});

describe("steps", () => {
  it("a running step has no output; a failed one carries its error; success drops it", () => {
    const running = runningStep("c1", "shellAccess", { script: "df -h" });
    expect(running).toEqual({ id: "c1", toolName: "shellAccess", input: { script: "df -h" }, state: "input-available" });
    expect("output" in running).toBe(false);
    const failed = failedStep(running, "command not approved");
    expect(failed).toMatchObject({ state: "output-error", errorText: "command not approved" });
    expect("output" in failed).toBe(false);
    const retried = succeededStep(failed, "ok");
    expect(retried).toEqual({ id: "c1", toolName: "shellAccess", input: { script: "df -h" }, state: "output-available", output: "ok" });
  });
});
