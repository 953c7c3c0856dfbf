import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import * as React from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { Composer, PLACEHOLDER, type ComposerHandle, type ComposerProps } from "./composer";

afterEach(cleanup);

function show(props: Partial<ComposerProps> = {}) {
  const onSubmit = vi.fn();
  const onStop = vi.fn();
  const handle = React.createRef<ComposerHandle>();
  const all = { provider: "openrouter", isLoading: false, onSubmit, onStop, ...props };
  const view = render(<Composer ref={handle} {...all} />, { wrapper: TooltipProvider });
  const input = screen.getByTestId("composer-input") as HTMLTextAreaElement;
  const type = (text: string) => fireEvent.change(input, { target: { value: text } });
  return { ...view, input, type, onSubmit, onStop, handle, update: (p: Partial<ComposerProps>) => view.rerender(<Composer ref={handle} {...all} {...p} />) };
}

describe("Composer", () => {
  it("Enter sends the trimmed text and empties the field; Shift+Enter and input-method Enter do not send", () => {
    const { input, type, onSubmit } = show();
    type("  check nginx  ");
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSubmit).toHaveBeenCalledWith("check nginx");
    expect(input.value).toBe("");
  });

  it("blank text sends nothing and leaves Submit disabled", () => {
    const { input, type, onSubmit } = show();
    type("   \n ");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSubmit).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Submit" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("while a turn runs the field is disabled, Enter sends nothing and Stop stops", () => {
    const { input, type, onSubmit, onStop, update } = show();
    type("next question");
    update({ isLoading: true });
    expect(input.disabled).toBe(true);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Submit" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(onStop).toHaveBeenCalledOnce();
  });

  it("a locked chat says which provider it needs and cannot be continued", () => {
    const { input, onSubmit } = show({ provider: "opencode", lockedTo: "claude-code" });
    expect(screen.getByTestId("lock-alert").textContent).toBe(
      "This chat was started with Claude Code. Switch back to it in Settings to continue.",
    );
    expect(input.placeholder).toBe("Continue this chat with Claude Code");
    expect(input.disabled).toBe(true);
    fireEvent.submit(input.form!);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("fill puts text in the field without sending it", () => {
    const { input, handle, onSubmit } = show();
    expect(input.placeholder).toBe(PLACEHOLDER);
    act(() => handle.current!.fill("Why did the last deploy fail?"));
    expect(input.value).toBe("Why did the last deploy fail?");
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it.each([
    ["openrouter", "OpenRouter", false],
    ["cursor", "Cursor", true],
  ])("the footer shows the provider %s with its logo, experimental ones with their badge", (provider, label, experimental) => {
    show({ provider });
    const footer = screen.getByTestId("composer-provider");
    expect(footer.textContent).toBe(experimental ? `${label}Experimental` : label);
    expect(footer.querySelector("[role=img]")?.getAttribute("aria-label")).toBeTruthy();
  });

  it("a pasted file is not taken into the prompt", () => {
    const { input } = show();
    const files = { types: ["Files"], getData: () => "" };
    const event = fireEvent.paste(input, { clipboardData: files });
    expect(event).toBe(false); // default prevented
    const text = { types: ["text/plain"], getData: () => "uptime" };
    expect(fireEvent.paste(input, { clipboardData: text })).toBe(true);
  });
});
