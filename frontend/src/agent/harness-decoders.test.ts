import { describe, expect, it } from "vitest";
import type { HarnessId } from "@/lib/records";
import claudeLines from "./fixtures/claude-code.jsonl?raw";
import cursorLines from "./fixtures/cursor.jsonl?raw";
import opencodeLines from "./fixtures/opencode.jsonl?raw";
import { decodeLine, newTurnState, type HarnessTurnState } from "./harness-decoders";

/** Feeds lines as runHarness does; counts the lines that made an update. */
function decodeAll(provider: HarnessId, lines: Array<string | object>, sessionId?: string) {
  let state: HarnessTurnState = newTurnState(sessionId);
  let updates = 0;
  for (const line of lines) {
    const next = decodeLine(provider, state, typeof line === "string" ? line : JSON.stringify(line));
    if (next) {
      state = next;
      updates++;
    }
  }
  return { state, updates };
}

const recorded = (text: string) => text.split("\n").filter((l) => l.trim() !== "");

// claude-code.jsonl and opencode.jsonl are the lines the pinned claude and opencode printed in
// a run against a scripted model, with korvane as their tool server; cursor-agent cannot run
// here, so cursor.jsonl is written by hand in its format.

describe("claude-code decoder", () => {
  it("decodes a recorded run: thinking, streamed text, two tool calls with list results", () => {
    const lines = recorded(claudeLines);
    const { state, updates } = decodeAll("claude-code", lines);
    expect(updates).toBe(lines.length);
    expect(state.sessionId).toBe("a92c7041-43b5-48fc-ad5a-5b363efd4143");
    expect(state.reasoning).toBe("Checking the folder first.");
    // Text only from the deltas: the whole messages and the result line add nothing twice.
    expect(state.text).toBe(
      "The shell said: hello-from-korvane\n\n\n<system-reminder>\n<total_tokens>14999979 tokens left</total_tokens>\n</system-reminder>",
    );
    expect(state.steps).toEqual([
      {
        id: "call_cwd_1",
        toolName: "getCwd",
        input: {},
        output: '[{"type":"text","text":"/tmp/korvane-test-vKOQRB/project"}]',
        state: "output-available",
      },
      {
        id: "call_sh_1",
        toolName: "shellAccess",
        input: { script: "echo hello-from-korvane" },
        output: '[{"type":"text","text":"hello-from-korvane\\n"}]',
        state: "output-available",
      },
    ]);
  });

  it("joins two text blocks with a blank line", () => {
    const start = { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } };
    const delta = (text: string) => ({
      type: "stream_event",
      event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } },
    });
    const { state } = decodeAll("claude-code", [start, delta("Checking "), delta("the disk."), start, delta("It is 78% full.")]);
    expect(state.text).toBe("Checking the disk.\n\nIt is 78% full.");
  });

  it("takes the text from the result line when nothing was streamed", () => {
    const { state } = decodeAll("claude-code", [
      { type: "system", subtype: "init", session_id: "s-1" },
      { type: "result", subtype: "success", result: "All services are up.", session_id: "s-2" },
    ]);
    expect(state.text).toBe("All services are up.");
    expect(state.sessionId).toBe("s-2");
  });

  it("a failed tool result carries its text as the error; unknown ids are ignored", () => {
    const { state } = decodeAll("claude-code", [
      {
        type: "assistant",
        message: { content: [{ type: "tool_use", id: "t1", name: "mcp__korvane__sshRun", input: { command: "uptime" } }] },
      },
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "t9", content: "stray" }] } },
      {
        type: "user",
        message: { content: [{ type: "tool_result", tool_use_id: "t1", content: "no SSH session", is_error: true }] },
      },
    ]);
    expect(state.steps).toEqual([
      {
        id: "t1",
        toolName: "sshRun",
        input: { command: "uptime" },
        output: "no SSH session",
        state: "output-error",
        errorText: "no SSH session",
      },
    ]);
  });

  it("a tool_use without a name is dropped whole, and later lines still decode", () => {
    const { state, updates } = decodeAll("claude-code", [
      {
        type: "assistant",
        message: {
          content: [
            { type: "tool_use", id: "a", name: "mcp__korvane__getCwd", input: {} },
            { type: "tool_use", id: "b", input: {} },
          ],
        },
      },
      { type: "stream_event", event: { type: "content_block_delta", delta: { type: "text_delta", text: "ok" } } },
    ]);
    expect(updates).toBe(1);
    expect(state.steps).toEqual([]);
    expect(state.text).toBe("ok");
  });
});

describe("cursor decoder", () => {
  it("decodes a recorded run: streamed pieces only, MCP and built-in tool calls", () => {
    const lines = recorded(cursorLines);
    const { state } = decodeAll("cursor", lines);
    expect(state.sessionId).toBe("c9e1f3a5-2b4d-4f6a-8c0e-1a3b5c7d9e2f");
    expect(state.reasoning).toBe("Find the folder first, then list it.");
    // Lines with model_call_id repeat what was streamed and the result line is not needed.
    expect(state.text).toBe("Checking the folder. It lives in /home/dev/app.");
    expect(state.steps.map((s) => [s.toolName, s.state])).toEqual([
      ["getCwd", "output-available"],
      ["shell", "output-error"],
    ]);
    expect(state.steps[0].output).toEqual({ content: [{ text: { text: "/home/dev/app" } }], isError: false });
    expect(state.steps[1].errorText).toBe(
      '{"rejected":{"command":"ls /home/dev/app","workingDirectory":"","reason":"not allowed"}}',
    );
  });

  it("ignores a tool call of no known kind but still counts the line", () => {
    const { state, updates } = decodeAll("cursor", [
      { type: "tool_call", subtype: "started", call_id: "x", tool_call: { somethingElse: {} } },
      { type: "result", result: "done" },
    ]);
    expect(updates).toBe(2);
    expect(state.steps).toEqual([]);
    expect(state.text).toBe("done");
  });
});

describe("opencode decoder", () => {
  it("decodes a recorded run: tool calls with the prefix removed, then the answer", () => {
    const { state } = decodeAll("opencode", recorded(opencodeLines), "ses_earlier");
    expect(state.sessionId).toBe("ses_d87b2cbe8fferOoqbMF9O9qQTM");
    expect(state.reasoning).toBe("");
    expect(state.text).toBe("The shell said: hello-from-korvane");
    expect(state.steps).toEqual([
      { id: "call_cwd_1", toolName: "getCwd", input: {}, output: "/tmp/korvane-test-5DohZi/project", state: "output-available" },
      {
        id: "call_sh_1",
        toolName: "shellAccess",
        input: { script: "echo hello-from-korvane" },
        output: "hello-from-korvane\n",
        state: "output-available",
      },
    ]);
  });

  it("reasoning parts are joined like text parts", () => {
    const part = (id: string, text: string) => ({ type: "reasoning", part: { id, type: "reasoning", text } });
    expect(decodeAll("opencode", [part("r1", "Look up"), part("r2", "then list"), part("r1", "Look up the folder")]).state.reasoning).toBe(
      "Look up the folder\n\nthen list",
    );
  });

  it("a part sent again replaces its text and keeps its place", () => {
    const part = (id: string, text: string) => ({ type: "text", sessionID: "s", part: { id, type: "text", text } });
    const { state } = decodeAll("opencode", [
      part("p1", "Che"),
      part("p2", "Second."),
      part("p1", "Checking"),
      part("p1", "Checking the disk."),
    ]);
    expect(state.text).toBe("Checking the disk.\n\nSecond.");
  });

  it.each<[string, object, string]>([
    ["with its text", { error: "no SSH session deploy@10.0.0.5:22: call sshConnect first" }, "no SSH session deploy@10.0.0.5:22: call sshConnect first"],
    ["without text, as unknown error", {}, "unknown error"],
  ])("a tool error %s; the step keeps its first name", (_name, error, want) => {
    const { state } = decodeAll("opencode", [
      { type: "tool_use", part: { callID: "c1", tool: "korvane_sshRun", state: { status: "running", input: { command: "uptime" } } } },
      { type: "tool_use", part: { callID: "c1", tool: "renamed", state: { status: "error", input: { command: "uptime" }, ...error } } },
    ]);
    expect(state.steps).toEqual([{ id: "c1", toolName: "sshRun", input: { command: "uptime" }, state: "output-error", errorText: want }]);
  });
});

describe("every decoder", () => {
  it.each<HarnessId>(["claude-code", "cursor", "opencode"])("%s skips a line that is not a JSON object", (provider) => {
    const { state, updates } = decodeAll(provider, ["Error: not logged in", "[1,2]", ""]);
    expect(updates).toBe(0);
    expect(state.text).toBe("");
  });

  it.each<[HarnessId, string[]]>([
    [
      "claude-code",
      [
        '{"type":"assistant","message":{"content":[{"type":"tool_use","id":"__proto__","name":"mcp__korvane__getCwd","input":{"__proto__":{"polluted":1}}}]}}',
        '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"__proto__","content":"x"}]}}',
        '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"constructor","content":"x"}]}}',
        '{"type":"system","session_id":{"toString":"evil"}}',
      ],
    ],
    ["cursor", ['{"type":"tool_call","call_id":"constructor","tool_call":{"__proto__":{"xToolCall":{}},"shellToolCall":{"args":{}}}}']],
    ["opencode", ['{"type":"text","part":{"id":"__proto__","text":"hi"}}', '{"sessionID":["ses"],"part":{}}']],
  ])("%s: lines shaped to pollute or confuse change only the turn", (provider, lines) => {
    const { state, updates } = decodeAll(provider, lines, "s");
    expect(updates).toBe(lines.length);
    expect(({} as any).polluted).toBeUndefined();
    expect(({} as any).xToolCall).toBeUndefined();
    expect(state.sessionId).toBe("s");
    for (const step of state.steps) expect(typeof step.toolName).toBe("string");
  });

  it("a harness that reports no session id leaves the one the turn was given", () => {
    expect(decodeAll("opencode", [{ type: "text", part: { id: "p", text: "hi" } }], "ses_1").state.sessionId).toBe("ses_1");
    expect(decodeAll("claude-code", [{ type: "result", result: "hi" }], "s-1").state.sessionId).toBe("s-1");
  });
});
