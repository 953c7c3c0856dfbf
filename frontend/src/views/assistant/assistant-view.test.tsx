import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { ConversationHandle } from "@/conversation/use-conversation";
import type { Turn } from "@/conversation/turn";
import AssistantView, { TURN_GROUP } from "./assistant-view";

let handle: ConversationHandle;
vi.mock("@/conversation/use-conversation", () => ({ useConversation: () => handle }));
vi.mock("./use-assistant-settings", () => ({ useAssistantSettings: () => ({ showToolCalls: true, provider: "openrouter" }) }));

afterEach(cleanup);

const turn = (i: number): Turn => ({
  id: `t${i}`,
  prompt: `Question ${i}`,
  result: { text: `Answer ${i}`, reasoning: "", steps: [], messages: [] },
  hidden: false,
  provider: "openrouter",
});

function conversation(turns: readonly Turn[], isLoading: boolean): ConversationHandle {
  const noop = async () => {};
  return { turns, isLoading, run: noop, runHandedOver: noop, stop: () => {}, params: new URLSearchParams(), chatProvider: "openrouter", conversationId: "c1" };
}

/** Each turn's element, and its group's element and class. */
function snapshot() {
  return screen.getAllByTestId("turn").map((el) => ({ el, group: el.parentElement!, groupClass: el.parentElement!.className }));
}

describe("the transcript", () => {
  it("keeps every earlier turn where it was, same element, same group, as turns arrive and end", () => {
    const turns = Array.from({ length: TURN_GROUP }, (_, i) => turn(i));
    handle = conversation(turns, false);
    const view = render(<AssistantView />, { wrapper: TooltipProvider });
    const before = snapshot();
    expect(new Set(before.map((t) => t.group)).size).toBe(1);

    // A new turn starts, streams, and ends: the first of a new group.
    const grown = [...turns, { ...turn(TURN_GROUP), result: null }];
    for (const [list, loading] of [
      [grown, true],
      [[...turns, turn(TURN_GROUP)], true],
      [[...turns, turn(TURN_GROUP)], false],
    ] as const) {
      handle = conversation(list, loading);
      view.rerender(<AssistantView />);
      const after = snapshot();
      expect(after).toHaveLength(TURN_GROUP + 1);
      after.slice(0, TURN_GROUP).forEach((t, i) => expect(t).toEqual(before[i]));
      expect(after[TURN_GROUP].group).not.toBe(before[0].group);
      expect(after[TURN_GROUP].groupClass).toBe(before[0].groupClass);
    }
    expect(screen.getAllByTestId("turn").map((el) => el.dataset.turnId)).toEqual([...turns, turn(TURN_GROUP)].map((t) => t.id));
  });
});
