import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "@/lib/bridge";
import type { ActivityEntry, ActivityFilter } from "@/lib/records";
import { installFakeBridge } from "@/test/fake-bridge";
import { POLL_MS, useActivity } from "./use-activity";

afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

const entry = (command: string, where = "local"): ActivityEntry => ({
  time: "2026-03-01T10:00:00Z",
  where,
  command,
  decision: "turn approved",
  exit: 0,
  ms: 12,
  outputBytes: 3,
  runId: "",
  engine: "claude-code",
});

function setup(address: string) {
  let size = 100;
  let rows: ActivityEntry[] = [entry("uptime")];
  const lists: ActivityFilter[] = [];
  const backend = installFakeBridge({
    "Activity.Size": () => size,
    "Activity.List": (f: ActivityFilter) => {
      lists.push(f);
      return rows;
    },
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <MemoryRouter initialEntries={[address]}>{children}</MemoryRouter>
  );
  const hook = renderHook(() => ({ activity: useActivity(), location: useLocation() }), { wrapper });
  return {
    backend,
    hook,
    lists,
    grow(next: ActivityEntry[]) {
      rows = next;
      size += 250;
    },
  };
}

describe("useActivity", () => {
  it("lists with the filter in the address and keeps every place it has seen", async () => {
    const { hook, lists, grow, backend } = setup("/activity?q=deploy&where=root%4010.0.0.1%3A22");
    await waitFor(() => expect(hook.result.current.activity.entries).toHaveLength(1));
    expect(lists[0]).toEqual({ text: "deploy", where: "root@10.0.0.1:22", decision: "", from: 0, to: 0 });
    expect(hook.result.current.activity.text).toBe("deploy");

    // The window's own append arrives as an event.
    grow([entry("deploy web", "ops@web-1:22"), entry("uptime")]);
    backend.emit("activity:appended", entry("deploy web", "ops@web-1:22"));
    await waitFor(() => expect(hook.result.current.activity.entries).toHaveLength(2));
    expect(hook.result.current.activity.places).toEqual(["root@10.0.0.1:22", "local", "ops@web-1:22"]);

    act(() => hook.result.current.activity.setDecision("denied"));
    await waitFor(() => expect(lists.at(-1)?.decision).toBe("denied"));
    expect(hook.result.current.location.search).toBe("?q=deploy&where=root%4010.0.0.1%3A22&decision=denied");
    act(() => hook.result.current.activity.clear());
    await waitFor(() => expect(hook.result.current.location.search).toBe(""));
    expect(hook.result.current.activity.text).toBe("");
    expect(hook.result.current.activity.filtered).toBe(false);
  });

  it("polls the size for lines tool servers write, and lists again only when it changed", async () => {
    // Only the poll's clock is faked; the bridge's own timers run as usual.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { hook, lists, grow, backend } = setup("/activity");
    const settle = () => act(() => backend.flush());
    const tick = () => act(() => void vi.advanceTimersByTime(POLL_MS));
    await settle();
    expect(hook.result.current.activity.entries).toHaveLength(1);
    const sizes = () => backend.calls.filter((c) => c.method === "Size").length;

    await tick();
    await settle();
    expect(sizes()).toBe(2);
    expect(lists).toHaveLength(1);

    grow([entry("systemctl restart app", "ops@web-1:22"), entry("uptime")]);
    await tick();
    await settle();
    await settle();
    expect(lists).toHaveLength(2);
    expect(hook.result.current.activity.entries).toHaveLength(2);
  });

  it("waits for typing to pause before it filters", async () => {
    const { hook, lists } = setup("/activity");
    await waitFor(() => expect(lists).toHaveLength(1));
    act(() => hook.result.current.activity.setText("s"));
    act(() => hook.result.current.activity.setText("sy"));
    act(() => hook.result.current.activity.setText("sys"));
    expect(hook.result.current.activity.text).toBe("sys");
    await waitFor(() => expect(hook.result.current.location.search).toBe("?q=sys"));
    await waitFor(() => expect(lists.at(-1)?.text).toBe("sys"));
    expect(lists.map((f) => f.text)).toEqual(["", "sys"]);
  });

  it("a failed read says why, and trying again recovers", async () => {
    const { hook, backend } = setup("/activity");
    backend.handle("Activity.List", () => {
      throw new Error("permission denied");
    });
    await waitFor(() => expect(hook.result.current.activity.error).toBe("permission denied"));
    backend.handle("Activity.List", () => [entry("uptime")]);
    act(() => hook.result.current.activity.retry());
    await waitFor(() => expect(hook.result.current.activity.error).toBeNull());
    expect(hook.result.current.activity.entries).toHaveLength(1);
  });
});
