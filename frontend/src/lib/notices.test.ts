import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock("sonner", () => ({ toast }));

import { fixItHash, logError, notifyUser, reportError, resetNotificationsForTest, toastSuccess } from "./notices";

beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  resetNotificationsForTest();
});

const logged = (fake: ReturnType<typeof installFakeBridge>) =>
  fake.calls.filter((c) => c.method === "LogError").map((c) => c.args);

describe("reportError", () => {
  it("without an error only shows the message", async () => {
    const fake = installFakeBridge({ "App.LogError": () => undefined });
    reportError("Enter a key first.");
    await fake.flush();
    expect(toast.error).toHaveBeenCalledWith("Enter a key first.");
    expect(logged(fake)).toEqual([]);
  });

  it.each<[string, unknown, string, RegExp]>([
    ["an Error", new Error("disk full"), "disk full", /^Save failed: Error: disk full\n\s+at /],
    ["a text", "Add one in Settings first.", "Add one in Settings first.", /^Save failed: Add one in Settings first\.$/],
    ["an object", { code: 7 }, '{"code":7}', /^Save failed: \{"code":7\}$/],
  ])("with %s logs the detail and shows it below the message", async (_name, error, description, logLine) => {
    const fake = installFakeBridge({ "App.LogError": () => undefined });
    reportError("Save failed", error, { source: "provider" });
    await fake.flush();
    expect(toast.error).toHaveBeenCalledWith("Save failed", expect.objectContaining({ description, action: undefined }));
    const [[source, line]] = logged(fake) as [[string, string]];
    expect(source).toBe("provider");
    expect(line).toMatch(logLine);
  });

  it("logs under 'app' by default, and a fixable error's action hands it to the Assistant", async () => {
    const fake = installFakeBridge({ "App.LogError": () => undefined });
    reportError("Connect failed", "ssh: handshake failed", { fixable: true });
    await fake.flush();
    expect(logged(fake)[0][0]).toBe("app");
    const action = toast.error.mock.calls[0][1].action;
    expect(action.label).toBe("Fix it");
    action.onClick();
    expect(window.location.hash).toBe(fixItHash("Connect failed", "ssh: handshake failed"));
    const prompt = new URLSearchParams(window.location.hash.split("?")[1]).get("prompt");
    expect(prompt).toBe("Fix this error: Connect failed\n\nssh: handshake failed");
  });

  it("survives a failing error log", async () => {
    const fake = installFakeBridge({
      "App.LogError": () => {
        throw new Error("log unavailable");
      },
    });
    await expect(logError("app", "x", new Error("y"))).resolves.toBeUndefined();
    reportError("Still shown", new Error("y"));
    await fake.flush();
    expect(toast.error).toHaveBeenCalledWith("Still shown", expect.anything());
  });

  it("toastSuccess shows a success toast", () => {
    toastSuccess("Saved");
    expect(toast.success).toHaveBeenCalledWith("Saved");
  });
});

describe("notifyUser", () => {
  function withPermission(permission: NotificationPermission, afterRequest: NotificationPermission = permission) {
    const sent: Array<[string, NotificationOptions | undefined]> = [];
    const requestPermission = vi.fn(async () => afterRequest);
    class FakeNotification {
      static permission = permission;
      static requestPermission = requestPermission;
      constructor(title: string, options?: NotificationOptions) {
        sent.push([title, options]);
      }
    }
    vi.stubGlobal("Notification", FakeNotification);
    return { sent, requestPermission };
  }

  it.each<[string, boolean, NotificationPermission, NotificationPermission, number]>([
    ["focused window: never", true, "granted", "granted", 0],
    ["background, allowed", false, "granted", "granted", 1],
    ["background, asked and allowed", false, "default", "granted", 1],
    ["background, refused", false, "default", "denied", 0],
  ])("%s", async (_name, focused, permission, afterRequest, count) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    const { sent } = withPermission(permission, afterRequest);
    await notifyUser("Agent finished", "Deploy the API");
    expect(sent).toHaveLength(count);
    if (count) expect(sent[0]).toEqual(["Agent finished", expect.objectContaining({ body: "Deploy the API" })]);
    vi.unstubAllGlobals();
  });

  it("asks for permission once per page", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const { requestPermission, sent } = withPermission("default", "denied");
    await notifyUser("a", "b");
    await notifyUser("c", "d");
    expect(requestPermission).toHaveBeenCalledTimes(1);
    expect(sent).toHaveLength(0);
    vi.unstubAllGlobals();
  });
});
