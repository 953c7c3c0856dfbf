import { describe, expect, it } from "vitest";
import type { HarnessId } from "@/lib/records";
import claudeResume from "../../../tests/fixtures/harness/claude-code-resume.jsonl?raw";
import claudeToolError from "../../../tests/fixtures/harness/claude-code-tool-error.jsonl?raw";
import claudeRun from "../../../tests/fixtures/harness/claude-code.jsonl?raw";
import opencodeResume from "../../../tests/fixtures/harness/opencode-resume.jsonl?raw";
import opencodeThinking from "../../../tests/fixtures/harness/opencode-thinking.jsonl?raw";
import opencodeRun from "../../../tests/fixtures/harness/opencode.jsonl?raw";
import cursorLines from "./fixtures/cursor.jsonl?raw";
import { decodeLine, newTurnState, type HarnessTurnState } from "./harness-decoders";
import type { Step } from "./records";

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

// Lines the pinned claude and opencode printed against scripted models, with korvane as their
// tool server (tests/fixtures/harness). cursor-agent cannot run here, so its lines are written
// by hand in its format.

const NO_APPROVAL = "could not get the user's approval, so the command did not run: no window to ask in";
const cwdStep = (id: string, output: unknown): Step => ({ id, toolName: "getCwd", input: {}, output, state: "output-available" });
const shellInput = { script: "echo hello-from-korvane" };

describe("recorded runs", () => {
  it.each<[string, HarnessId, string, Partial<HarnessTurnState>]>([
    [
      "claude: reasoning, two tool calls with list results, the answer",
      "claude-code",
      claudeRun,
      {
        sessionId: "f0318314-b8e6-47ee-9364-c492ba2dcb2f",
        reasoning: "Checking the folder first.",
        // Only the deltas: the whole messages and the result line add nothing twice.
        text: "The shell said: hello-from-korvane",
        steps: [
          cwdStep("call_cwd_1", '[{"type":"text","text":"/tmp/korvane-test-3m7neh/project"}]'),
          {
            id: "call_sh_1",
            toolName: "shellAccess",
            input: shellInput,
            output: '[{"type":"text","text":"hello-from-korvane\\n"}]',
            state: "output-available",
          },
        ],
      },
    ],
    [
      "claude: a tool result with is_error",
      "claude-code",
      claudeToolError,
      {
        sessionId: "32330f5f-cf93-4f08-9510-9e6d1984e9c1",
        text: "All done.",
        steps: [
          cwdStep("toolu_cwd", '[{"type":"text","text":"/tmp/tmp.aDYbmFweAx/project"}]'),
          { id: "toolu_sh", toolName: "shellAccess", input: shellInput, output: NO_APPROVAL, state: "output-error", errorText: NO_APPROVAL },
        ],
      },
    ],
    [
      "claude: a resumed turn reports its session id",
      "claude-code",
      claudeResume,
      { sessionId: "f0318314-b8e6-47ee-9364-c492ba2dcb2f", text: "Resumed: the shell said hello-from-korvane.", steps: [] },
    ],
    [
      "opencode: tool calls with the prefix removed, then the answer",
      "opencode",
      opencodeRun,
      {
        sessionId: "ses_d87c1a58bffeDIThE5Mor1W2YT",
        reasoning: "",
        text: "The shell said: hello-from-korvane",
        steps: [
          cwdStep("call_cwd_1", "/tmp/korvane-test-DoCOeg/project"),
          { id: "call_sh_1", toolName: "shellAccess", input: shellInput, output: "hello-from-korvane\n", state: "output-available" },
        ],
      },
    ],
    [
      "opencode: reasoning parts and a tool error",
      "opencode",
      opencodeThinking,
      {
        sessionId: "ses_d87c05e22ffelt9xpwZ2YNl56w",
        reasoning: "The folder is known; now the command.\n\nSumming up for the user.",
        text: "All done.",
        steps: [
          cwdStep("call_cwd", "/tmp/tmp.50xhg2wiYu/project"),
          { id: "call_sh", toolName: "shellAccess", input: shellInput, state: "output-error", errorText: NO_APPROVAL },
        ],
      },
    ],
    [
      "opencode: a resumed turn",
      "opencode",
      opencodeResume,
      { sessionId: "ses_d87c1a58bffeDIThE5Mor1W2YT", text: "Resumed: the shell said hello-from-korvane.", steps: [] },
    ],
  ])("%s", (_name, provider, file, want) => {
    const lines = recorded(file);
    const { state, updates } = decodeAll(provider, lines, "ses_given_by_the_caller");
    expect(updates).toBe(lines.length);
    expect(state).toMatchObject(want);
  });
});

describe("claude-code decoder", () => {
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
