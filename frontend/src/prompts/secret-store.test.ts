import { describe, expect, it } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";
import { SecretStore } from "./secret-store";

function setUp() {
  const fake = installFakeBridge({ "Harness.ResolveSecret": () => undefined, "Tool.SetRunSecret": () => undefined });
  const store = new SecretStore();
  const shown = () => store.getSnapshot()?.name ?? null;
  const sent = () => fake.calls.map((c) => `${c.service}.${c.method}(${c.args.join(",")})`);
  return { fake, store, shown, sent };
}

describe("SecretStore", () => {
  it("answers the services' requests through Harness.ResolveSecret; declining sends an empty value", async () => {
    const { fake, store, shown, sent } = setUp();
    store.attach();
    fake.emit("secret:request", "DB_PASSWORD", "connect to the database");
    expect(store.getSnapshot()).toMatchObject({ name: "DB_PASSWORD", reason: "connect to the database" });
    await store.decline();
    expect(shown()).toBeNull();
    fake.emit("secret:request", "API_TOKEN", "deploy");
    await store.provide("s3cr3t value ");
    await fake.flush();
    expect(sent()).toEqual(["Harness.ResolveSecret(DB_PASSWORD,)", "Harness.ResolveSecret(API_TOKEN,s3cr3t value )"]);
  });

  it("queues a request that arrives while another is shown and settles each exactly once", async () => {
    const { fake, store, shown, sent } = setUp();
    store.attach();
    fake.emit("secret:request", "FIRST", "a");
    const local = store.promptSecret("sudo", "run: systemctl restart nginx");
    fake.emit("secret:request", "THIRD", "c");
    expect(shown()).toBe("FIRST");
    expect(store.waiting).toBe(2);
    await store.provide("one");
    expect(shown()).toBe("sudo");
    await store.decline();
    await expect(local).resolves.toBe(false);
    expect(shown()).toBe("THIRD");
    await store.decline();
    await store.decline(); // nothing left: no call
    await fake.flush();
    expect(sent()).toEqual(["Harness.ResolveSecret(FIRST,one)", "Harness.ResolveSecret(THIRD,)"]);
  });

  it("stores a value for the page's own engine with Tool.SetRunSecret", async () => {
    const { fake, store, sent } = setUp();
    store.attach();
    const asked = store.promptSecret("GH_TOKEN", "push the tag");
    await store.provide("ghp_x");
    await expect(asked).resolves.toBe(true);
    expect(sent()).toEqual(["Tool.SetRunSecret(GH_TOKEN,ghp_x)"]);

    fake.handle("Tool.SetRunSecret", () => {
      throw new Error('invalid secret name "bad name"');
    });
    const bad = store.promptSecret("bad name", "x");
    await store.provide("v");
    await expect(bad).rejects.toThrow("invalid secret name");
  });

  it("yields false at once without a prompt on the page, and only the latest receiver counts", async () => {
    const { store, shown } = setUp();
    await expect(store.promptSecret("X", "y")).resolves.toBe(false);
    const detachOld = store.attach();
    const detachNew = store.attach();
    detachOld(); // the newer receiver stays registered
    const asked = store.promptSecret("X", "y");
    expect(shown()).toBe("X");
    await store.decline();
    await expect(asked).resolves.toBe(false);
    detachNew();
    await expect(store.promptSecret("X", "y")).resolves.toBe(false);
  });

  it("ignores malformed events", () => {
    const { fake, store, shown } = setUp();
    store.attach();
    fake.emit("secret:request");
    fake.emit("secret:request", "", "r");
    fake.emit("secret:request", { name: "X" }, "r");
    expect(shown()).toBeNull();
    fake.emit("secret:request", "ONLY_NAME");
    expect(store.getSnapshot()).toMatchObject({ name: "ONLY_NAME", reason: "" });
  });
});
