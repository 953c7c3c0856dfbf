import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "@/lib/bridge";
import { installFakeBridge } from "@/test/fake-bridge";
import { useDeployment } from "./use-deployment";

afterEach(() => setBridge(null));

function setup() {
  let finishClone!: (folder: string) => void;
  const changed: string[] = [];
  installFakeBridge({
    "Settings.GetAllowedServers": () => [],
    "Connectors.CheckAll": () => [],
    "App.WorkspacesDir": () => "/home/u/Korvane/workspaces",
    "App.CloneRepo": () => new Promise<string>((resolve) => (finishClone = resolve)),
    "App.ChangeCwd": (folder: string) => {
      changed.push(folder);
      return null;
    },
    "App.ShellPath": (folder: string) => folder,
  });
  let closed = 0;
  const wrapper = ({ children }: { children: ReactNode }) => <MemoryRouter initialEntries={["/overview"]}>{children}</MemoryRouter>;
  const hook = renderHook(
    ({ open }: { open: boolean }) => ({ deployment: useDeployment(open, () => closed++), location: useLocation() }),
    { wrapper, initialProps: { open: true } },
  );
  return { hook, changed, finish: (folder: string) => finishClone(folder), closed: () => closed };
}

describe("useDeployment", () => {
  it.each([
    ["kept open, the clone moves korvane there and hands over to the Assistant", true],
    ["closed while cloning, nothing moves once the clone ends", false],
  ])("%s", async (_, keepOpen) => {
    const { hook, changed, finish, closed } = setup();
    await waitFor(() => expect(hook.result.current.deployment.workspaces).not.toBe(""));
    act(() => {
      hook.result.current.deployment.setSource("github");
      hook.result.current.deployment.setRepository("https://github.com/acme/shop.git");
    });
    let started!: Promise<void>;
    act(() => {
      started = hook.result.current.deployment.start();
    });
    await waitFor(() => expect(hook.result.current.deployment.preparing).toBe(true));
    if (!keepOpen) hook.rerender({ open: false });
    await act(async () => {
      finish("/home/u/Korvane/workspaces/shop");
      await started;
    });
    expect(hook.result.current.deployment.preparing).toBe(false);
    if (keepOpen) {
      expect(changed).toEqual(["/home/u/Korvane/workspaces/shop"]);
      expect(closed()).toBe(1);
      expect(hook.result.current.location.pathname).toBe("/assistant");
    } else {
      expect(changed).toEqual([]);
      expect(closed()).toBe(0);
      expect(hook.result.current.location.pathname).toBe("/overview");
    }
  });
});
