import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeServices } from "@/agent/test-services";
import type { RunResult, Step } from "@/agent/records";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { Turn } from "@/conversation/turn";
import { setBridge } from "@/lib/bridge";
import { GO_AHEAD_PROMPT } from "./cards/plan-card";
import { CREATE_PLAN_PROMPT } from "./cards/providers-card";
import { CLOSE_AFTER_MS } from "./reasoning-block";
import { turnParts } from "./turn-parts";
import { TurnView, type TurnViewProps } from "./turn-view";

// Every drawing of a turn works out its parts first: counting those calls counts the drawings.
vi.mock("./turn-parts", async (original) => {
  const actual = await original<typeof import("./turn-parts")>();
  return { ...actual, turnParts: vi.fn(actual.turnParts) };
});

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

const shell = (i: number): Step => ({ id: `c${i}`, toolName: "shellAccess", input: { script: `echo ${i}` }, state: "output-available", output: `${i}\n` });
const plan: Step = {
  id: "plan",
  toolName: "proposePlan",
  input: JSON.stringify({ args: { summary: "Ship the API", steps: [{ title: "Build", impact: "safe" }, { title: "Migrate", impact: "destructive" }] } }),
  state: "output-available",
};
const providers: Step = {
  id: "prov",
  toolName: "proposeProviders",
  input: { services: [{ name: "api", kind: "api", provider: "Fly.io", stack: "Go · Postgres / Redis" }] },
  state: "output-available",
};

function turnWith(result: Partial<RunResult> | null, extra: Partial<Turn> = {}): Turn {
  return {
    id: "t1",
    prompt: "Deploy the API",
    result: result && { text: "", reasoning: "", steps: [], messages: [], ...result },
    hidden: false,
    provider: "openrouter",
    ...extra,
  };
}

function show(props: Partial<TurnViewProps> & { turn: Turn }) {
  const all: TurnViewProps = { streaming: false, showToolCalls: true, ...props };
  const view = render(<TurnView {...all} />, { wrapper: TooltipProvider });
  return { ...view, update: (next: Partial<TurnViewProps>) => view.rerender(<TurnView {...all} {...next} />) };
}

const q = (id: string) => screen.queryByTestId(id);

describe("TurnView", () => {
  it("streaming with twelve tool calls lists the last five under a heading that counts twelve; all twelve once it ends", () => {
    const steps = Array.from({ length: 12 }, (_, i) => shell(i + 1));
    const { update } = show({ turn: turnWith({ steps }), streaming: true });
    expect(q("working")?.textContent).toBe("Working… (12 tool calls)");
    expect(q("tool-group-heading")?.textContent).toBe("Ran 12 tool calls through Korvane");
    expect(screen.getAllByTestId("tool-step").map((s) => s.textContent)).toEqual(["shellAccess", "shellAccess", "shellAccess", "shellAccess", "shellAccess"]);
    update({ streaming: false });
    expect(screen.getAllByTestId("tool-step")).toHaveLength(12);
    expect(q("working")).toBeNull();
  });

  it("without tool calls shown, the group goes but the cards and the working count stay", () => {
    show({ turn: turnWith({ steps: [shell(1), plan, shell(2)] }), streaming: true, showToolCalls: false });
    expect(q("tool-group")).toBeNull();
    expect(q("working")?.textContent).toBe("Working… (3 tool calls)");
    expect(q("plan-card")).not.toBeNull();
  });

  it("a hidden turn shows no user message, but its answer and cards", () => {
    show({ turn: turnWith({ text: "Here is the plan.", steps: [plan] }, { hidden: true }) });
    expect(q("user-message")).toBeNull();
    expect(q("answer")?.textContent).toContain("Here is the plan.");
    expect(q("plan-card")).not.toBeNull();
  });

  it("a card whose input is the text of an object wrapped in args is drawn from the inner object; unreadable input draws nothing", () => {
    const broken: Step = { ...plan, id: "broken", input: '{"steps": [' };
    show({ turn: turnWith({ steps: [plan, broken] }) });
    expect(screen.getAllByTestId("plan-card")).toHaveLength(1);
    expect(screen.getByText("Ship the API")).toBeTruthy();
    expect(screen.getAllByTestId("plan-step").map((s) => s.textContent)).toEqual(["1BuildSafe", "2MigrateHard to undo"]);
  });

  it("the providers card: stack chips, the provider's letter tile, and Create plan only with an approve action", () => {
    const approve = vi.fn();
    const { update } = show({ turn: turnWith({ steps: [providers] }) });
    expect(screen.getByText("Suggested providers · 1 service")).toBeTruthy();
    expect(screen.getAllByTestId("stack")[0].textContent).toBe("GoPostgresRedis");
    expect(screen.queryByRole("button", { name: "Create plan" })).toBeNull();
    update({ onApprove: approve });
    fireEvent.click(screen.getByRole("button", { name: "Create plan" }));
    expect(approve).toHaveBeenCalledWith(CREATE_PLAN_PROMPT);
  });

  it("Go ahead approves the next turn first and only then sends the prompt; a failed approval sends nothing", async () => {
    const services = new FakeServices({ "Tool.ApproveNextTurn": () => null, "App.LogError": () => null }).install();
    const approve = vi.fn();
    show({ turn: turnWith({ steps: [plan] }), onApprove: approve });
    fireEvent.click(screen.getByRole("button", { name: "Go ahead" }));
    await waitFor(() => expect(approve).toHaveBeenCalledWith(GO_AHEAD_PROMPT));
    expect(services.calls.map((c) => c.name)).toEqual(["Tool.ApproveNextTurn"]);

    services.handle("Tool.ApproveNextTurn", () => {
      throw new Error("the tool service is gone");
    });
    fireEvent.click(screen.getByRole("button", { name: "Go ahead" }));
    await waitFor(() => expect(services.argsOf("App.LogError")).toHaveLength(1));
    expect(approve).toHaveBeenCalledTimes(1);
  });

  it("the reasoning opens while streaming and closes once, a second after the turn ends", () => {
    vi.useFakeTimers();
    const { update } = show({ turn: turnWith({ reasoning: "Checking the disk" }), streaming: true });
    const block = () => screen.getByTestId("reasoning");
    expect(block().dataset.state).toBe("open");
    expect(screen.getByTestId("reasoning-header").textContent).toBe("Thinking...");
    act(() => vi.advanceTimersByTime(2500));
    update({ streaming: false });
    expect(screen.getByTestId("reasoning-header").textContent).toBe("Thought for 3 seconds");
    expect(block().dataset.state).toBe("open");
    act(() => vi.advanceTimersByTime(CLOSE_AFTER_MS));
    expect(block().dataset.state).toBe("closed");
  });

  it("loaded from disk, the reasoning starts closed and says it took a few seconds", () => {
    show({ turn: turnWith({ reasoning: "Checked the disk" }) });
    expect(screen.getByTestId("reasoning").dataset.state).toBe("closed");
    expect(screen.getByTestId("reasoning-header").textContent).toBe("Thought for a few seconds");
  });

  it("a step opens onto its parameters and its error", () => {
    const failed: Step = { id: "f", toolName: "sshRun", input: { command: "uptime" }, state: "output-error", errorText: "no session" };
    const running: Step = { id: "r", toolName: "getCwd", input: undefined, state: "input-available" };
    show({ turn: turnWith({ steps: [failed, running] }), streaming: true });
    const [row, pending] = screen.getAllByTestId("tool-step");
    expect(pending.querySelector("[data-state-mark]")?.getAttribute("aria-label")).toBe("Running");
    expect(row.querySelector("[data-state-mark]")?.getAttribute("aria-label")).toBe("Error");
    fireEvent.click(row.querySelector("button")!);
    expect(row.textContent).toContain("Parameters");
    expect(row.textContent).toContain('"command": "uptime"');
    expect(row.textContent).toContain("Error");
    expect(row.textContent).toContain("no session");
    expect(row.textContent).not.toContain("Result");
    fireEvent.click(pending.querySelector("button")!);
    expect(pending.textContent).toContain("{}");
  });

  it("a step can link to its record elsewhere", () => {
    render(<TurnView turn={turnWith({ steps: [shell(1)] })} streaming={false} showToolCalls stepHref={(s) => `#/activity?step=${s.id}`} />, {
      wrapper: TooltipProvider,
    });
    expect(screen.getByTestId("tool-step-link").getAttribute("href")).toBe("#/activity?step=c1");
  });
});

describe("a transcript", () => {
  it("draws again only the turn whose inputs changed", () => {
    const first = turnWith({ text: "one" }, { id: "a" });
    const second = turnWith({ text: "tw" }, { id: "b" });
    const list = (turns: Turn[]) => (
      <TooltipProvider>
        {turns.map((t, i) => (
          <TurnView key={t.id} turn={t} streaming={i === turns.length - 1} showToolCalls />
        ))}
      </TooltipProvider>
    );
    const view = render(list([first, second]));
    const drawn = vi.mocked(turnParts);
    drawn.mockClear();
    view.rerender(list([first, { ...second, result: { ...second.result!, text: "two" } }]));
    expect(drawn.mock.calls.map(([result]) => result?.text)).toEqual(["two"]);
  });
});
