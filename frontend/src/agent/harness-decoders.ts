// Turning one output line of an agent program into progress of the turn. Each program has its
// own line format; lines are JSON objects whose key order is not fixed, so everything is read
// by key. A decoder that throws leaves the state as it was: the caller decodes into a copy.
import type { HarnessId } from "@/lib/records";
import { failedStep, runningStep, succeededStep, type Step } from "./records";

export interface HarnessTurnState {
  text: string;
  reasoning: string;
  /** The program's conversation id; starts as the one the turn resumes. */
  sessionId?: string;
  /** In order of first appearance. */
  steps: Step[];
  byId: Map<string, Step>;
  /** opencode: part id → text, in order of first appearance. */
  textParts: Map<string, string>;
  reasonParts: Map<string, string>;
}

export function newTurnState(sessionId?: string): HarnessTurnState {
  return {
    text: "",
    reasoning: "",
    ...(sessionId ? { sessionId } : {}),
    steps: [],
    byId: new Map(),
    textParts: new Map(),
    reasonParts: new Map(),
  };
}

/** A copy a decoder may change freely; step records are replaced, never changed. */
export function copyTurnState(s: HarnessTurnState): HarnessTurnState {
  return {
    ...s,
    steps: [...s.steps],
    byId: new Map(s.byId),
    textParts: new Map(s.textParts),
    reasonParts: new Map(s.reasonParts),
  };
}

type Line = Record<string, any>;
export type Decoder = (state: HarnessTurnState, line: Line) => void;

function text(value: unknown, what: string): string {
  if (typeof value !== "string") throw new Error(`${what} is not text`);
  return value;
}

function withoutPrefix(name: string, prefix: string): string {
  return name.startsWith(prefix) ? name.slice(prefix.length) : name;
}

/** The step of a tool call; a new id makes a running step named `name()`. */
function stepFor(state: HarnessTurnState, id: unknown, name: () => string): Step {
  const key = text(id, "tool call id");
  const known = state.byId.get(key);
  if (known) return known;
  const step = runningStep(key, name(), undefined);
  delete (step as Partial<Step>).input; // unset until the line that names it says
  state.byId.set(key, step);
  state.steps.push(step);
  return step;
}

function put(state: HarnessTurnState, step: Step): void {
  state.steps[state.steps.findIndex((s) => s.id === step.id)] = step;
  state.byId.set(step.id, step);
}

const asJsonText = (value: unknown): string => (typeof value === "string" ? value : JSON.stringify(value ?? null));

const list = (value: unknown): any[] => (Array.isArray(value) ? value : []);

/** claude's stream-json output with partial messages. */
export const decodeClaude: Decoder = (state, line) => {
  switch (line.type) {
    case "system":
      if (typeof line.session_id === "string") state.sessionId = line.session_id;
      return;
    case "stream_event": {
      const event = line.event;
      if (event.type === "content_block_start") {
        if (event.content_block?.type === "text" && state.text !== "") state.text += "\n\n";
      } else if (event.type === "content_block_delta") {
        if (event.delta?.type === "text_delta") state.text += text(event.delta.text, "text delta");
        else if (event.delta?.type === "thinking_delta") state.reasoning += event.delta.thinking ?? "";
      }
      return;
    }
    case "assistant":
      // Text comes only from the streamed deltas; the whole message is read for tool calls.
      for (const part of list(line.message?.content)) {
        if (part?.type !== "tool_use") continue;
        const step = stepFor(state, part.id, () => withoutPrefix(text(part.name, "tool name"), "mcp__korvane__"));
        put(state, { ...step, input: part.input });
      }
      return;
    case "user":
      for (const part of list(line.message?.content)) {
        if (part?.type !== "tool_result") continue;
        const step = state.byId.get(part.tool_use_id);
        if (!step) continue;
        const output = asJsonText(part.content);
        put(state, part.is_error === true ? failedStep(step, output, output) : succeededStep(step, output));
      }
      return;
    case "result":
      if (typeof line.session_id === "string") state.sessionId = line.session_id;
      if (state.text === "" && typeof line.result === "string") state.text = line.result;
      return;
  }
};

/** cursor-agent's stream-json output with partial output. */
export const decodeCursor: Decoder = (state, line) => {
  if (typeof line.session_id === "string") state.sessionId = line.session_id;
  switch (line.type) {
    case "thinking":
      if (line.subtype === "delta") state.reasoning += line.text ?? "";
      return;
    case "assistant":
      // The streamed pieces carry a timestamp; the whole message that follows them does not.
      if (!("timestamp_ms" in line) || "model_call_id" in line) return;
      for (const part of list(line.message?.content)) {
        if (part?.type === "text") state.text += part.text ?? "";
      }
      return;
    case "tool_call": {
      const calls = line.tool_call ?? {};
      const key = Object.keys(calls).find((k) => k.endsWith("ToolCall"));
      if (key === undefined) return;
      const call = calls[key];
      const step = stepFor(state, line.call_id, () =>
        call.args?.toolName !== undefined ? text(call.args.toolName, "tool name") : key.slice(0, -"ToolCall".length),
      );
      let next: Step = { ...step, input: call.args };
      if (line.subtype === "completed") {
        const result = call.result ?? {};
        next = "success" in result ? succeededStep(next, result.success) : failedStep(next, JSON.stringify(result), result);
      }
      put(state, next);
      return;
    }
    case "result":
      if (state.text === "" && typeof line.result === "string") state.text = line.result;
      return;
  }
};

function setPart(parts: Map<string, string>, part: Line): string {
  parts.set(text(part.id, "part id"), part.text ?? "");
  return [...parts.values()].join("\n\n");
}

/** opencode's `run --format json` output. */
export const decodeOpencode: Decoder = (state, line) => {
  if (typeof line.sessionID === "string") state.sessionId = line.sessionID;
  const part = line.part;
  if (part === undefined || part === null) return;
  switch (line.type) {
    case "text":
      state.text = setPart(state.textParts, part);
      return;
    case "reasoning":
      state.reasoning = setPart(state.reasonParts, part);
      return;
    case "tool_use": {
      const call = part.state ?? {};
      const step = stepFor(state, part.callID, () =>
        withoutPrefix(part.tool === undefined || part.tool === null ? "" : String(part.tool), "korvane_"),
      );
      let next: Step = { ...step, input: call.input };
      if (call.status === "completed") next = succeededStep(next, call.output);
      else if (call.status === "error") {
        const error = call.error;
        next = failedStep(next, error === undefined || error === null || error === "" ? "unknown error" : asJsonText(error));
      }
      put(state, next);
      return;
    }
  }
};

export const decoders: Readonly<Record<HarnessId, Decoder>> = {
  "claude-code": decodeClaude,
  cursor: decodeCursor,
  opencode: decodeOpencode,
};

/**
 * The state after one relayed line, or null when the line is not a JSON object or the decoder
 * fails on it; either way the given state is left as it was.
 */
export function decodeLine(provider: HarnessId, state: HarnessTurnState, payload: unknown): HarnessTurnState | null {
  try {
    if (typeof payload !== "string") return null;
    const line: unknown = JSON.parse(payload);
    if (!line || typeof line !== "object" || Array.isArray(line)) return null;
    const next = copyTurnState(state);
    decoders[provider](next, line as Line);
    return next;
  } catch {
    return null;
  }
}
