import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation, useNavigationType } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { FakeServices } from "@/agent/test-services";
import { setBridge } from "@/lib/bridge";
import { useConversation } from "./use-conversation";

afterEach(() => setBridge(null));

function render(entry: string) {
  const wrapper = ({ children }: { children: ReactNode }) => <MemoryRouter initialEntries={[entry]}>{children}</MemoryRouter>;
  return renderHook(() => ({ conversation: useConversation(), location: useLocation(), navigation: useNavigationType() }), {
    wrapper,
  });
}

describe("useConversation", () => {
  it("shows the conversation named in the address", async () => {
    new FakeServices({
      "Sessions.Get": (id: string) => ({
        id,
        name: "n",
        messages: JSON.stringify([{ id: "t1", prompt: "stored prompt", result: null, hidden: false, provider: "opencode" }]),
      }),
    }).install();
    const { result } = render("/assistant?session=c-stored");
    await waitFor(() => expect(result.current.conversation.turns.map((t) => t.prompt)).toEqual(["stored prompt"]));
    expect(result.current.conversation.conversationId).toBe("c-stored");
    expect(result.current.conversation.chatProvider).toBe("opencode");
  });

  it("a first prompt puts the new id in the address in place of the query, without a history entry", async () => {
    new FakeServices({
      "Settings.Get": () => ({ provider: "opencode" }),
      "Sessions.Save": () => null,
      "Harness.Run": () => "",
    }).install();
    const { result } = render("/assistant?prompt=hello&name=x");
    expect(result.current.conversation.params.get("prompt")).toBe("hello");
    await act(() => result.current.conversation.runHandedOver("hello"));
    const id = result.current.conversation.conversationId;
    expect(id).toBeTruthy();
    expect(result.current.location.pathname).toBe("/assistant");
    expect(result.current.location.search).toBe(`?session=${id}`);
    expect(result.current.navigation).toBe("REPLACE");
    expect(result.current.conversation.turns.map((t) => t.prompt)).toEqual(["hello"]);
    expect(result.current.conversation.isLoading).toBe(false);
  });
});
