import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "@/lib/bridge";
import { askStore } from "@/prompts/ask-store";
import { secretStore } from "@/prompts/secret-store";
import { FakeServices } from "./test-services";
import {
  BAD_OPTIONS,
  BAD_SECRET_NAME,
  bindTool,
  directTools,
  manifest,
  secretDeclined,
  secretGiven,
  SUDO_DECLINED,
  SUDO_GIVEN,
  toolNames,
} from "./tools";

afterEach(() => setBridge(null));

function execute(name: string, input: object, signal?: AbortSignal): Promise<unknown> {
  const tools = directTools({ signal });
  return (tools[name].execute as any)(input, { toolCallId: "call_1", messages: [] });
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the tool set", () => {
  it("offers the fifteen manifest tools, each with the manifest's description and schema", () => {
    expect(toolNames).toHaveLength(15);
    expect([...toolNames].sort()).toEqual(manifest.map((e) => e.name).sort());
    const tools = directTools({});
    for (const entry of manifest) {
      expect(tools[entry.name].description).toBe(entry.description);
      expect((tools[entry.name].inputSchema as any).jsonSchema).toEqual(entry.inputSchema);
    }
  });

  it("binding a name the manifest lacks fails and names the tool", () => {
    expect(() => bindTool(manifest, "rmRf", async () => "", {})).toThrow('no manifest entry for tool "rmRf"');
  });
});

describe("tools that call a service", () => {
  it.each<[string, object, Record<string, (...a: any[]) => unknown>, unknown, Array<[string, unknown[]]>]>([
    ["getSystemInfo", {}, { "Tool.GetSystemInfo": () => '{"os":"linux","arch":"amd64","cpus":8}' }, { os: "linux", arch: "amd64", cpus: 8 }, [["Tool.GetSystemInfo", []]]],
    ["getCwd", {}, { "Tool.GetCwd": () => "/home/dev/app" }, { path: "/home/dev/app" }, [["Tool.GetCwd", []]]],
    [
      "sshConnect",
      { host: "10.0.0.5", user: "deploy" },
      { "SSH.Connect": () => "deploy@10.0.0.5:22" },
      "deploy@10.0.0.5:22",
      [["SSH.Connect", ["10.0.0.5", 0, "deploy", ""]]],
    ],
    [
      "sshConnect",
      { host: "10.0.0.5", port: 2222, user: "deploy", keyPath: "/home/dev/.ssh/ops" },
      { "SSH.Connect": () => "deploy@10.0.0.5:2222" },
      "deploy@10.0.0.5:2222",
      [["SSH.Connect", ["10.0.0.5", 2222, "deploy", "/home/dev/.ssh/ops"]]],
    ],
    ["sshDisconnect", { sessionId: "deploy@10.0.0.5:22" }, { "SSH.Disconnect": () => "disconnected" }, "disconnected", [["SSH.Disconnect", ["deploy@10.0.0.5:22"]]]],
    ["getAllowedServers", {}, { "Settings.GetAllowedServers": () => null }, [], [["Settings.GetAllowedServers", []]]],
    ["useSkill", { name: "korvane-vercel" }, { "Skills.Read": () => "# Vercel" }, "# Vercel", [["Skills.Read", ["korvane-vercel"]]]],
    ["useSkill", { name: 'no"such' }, { "Skills.Read": () => "" }, 'No skill named "no\\"such".', [["Skills.Read", ['no"such']]]],
    [
      "generateOverview",
      { summary: "2 apps", hosts: [] },
      { "Overview.GenerateOverview": () => null },
      "Overview updated.",
      [["Overview.GenerateOverview", ['{"summary":"2 apps","hosts":[]}']]],
    ],
    [
      "listConnectors",
      {},
      { "Connectors.CheckAll": () => [{ name: "vercel", installed: true }] },
      '[{"name":"vercel","installed":true}]',
      [["Connectors.CheckAll", []]],
    ],
    ["proposePlan", { summary: "x", steps: [] }, {}, "Shown to the user as a card. Do not repeat its contents in your reply. The card carries the approve button, so stop here and run nothing until the user answers.", []],
    ["proposeProviders", { intro: "x", services: [] }, {}, "Shown to the user as a card. Do not repeat its contents in your reply. Now stop and wait for them to confirm or change the picks.", []],
  ])("%s %j", async (name, input, handlers, want, calls) => {
    const services = new FakeServices(handlers).install();
    expect(await execute(name, input)).toEqual(want);
    expect(services.calls.map((c) => [c.name, c.args])).toEqual(calls);
  });

  it("a service error is thrown, for the engine to report as the call's error", async () => {
    new FakeServices({ "SSH.Connect": () => { throw new Error("server 10.0.0.9 is not allowed"); } }).install();
    await expect(execute("sshConnect", { host: "10.0.0.9", user: "root" })).rejects.toThrow("server 10.0.0.9 is not allowed");
  });

  it.each([
    ["shellAccess", { script: "sleep 600" }, "Tool.ShellAccess"],
    ["sshRun", { sessionId: "deploy@10.0.0.5:22", command: "sleep 600" }, "SSH.RunRemote"],
  ])("%s runs under a fresh run id that aborting the turn cancels", async (name, input, method) => {
    const services = new FakeServices({ [method]: () => new Promise(() => {}), "Tool.Cancel": () => null }).install();
    const abort = new AbortController();
    void execute(name, input, abort.signal);
    void execute(name, input, abort.signal);
    await flush();
    const runIds = services.argsOf(method).map((args) => args.at(-1));
    expect(new Set(runIds).size).toBe(2);
    abort.abort();
    await flush();
    expect(services.argsOf("Tool.Cancel").map(([id]) => id).sort()).toEqual([...runIds].sort());
  });

  it("a finished command is not cancelled by a later abort", async () => {
    const services = new FakeServices({ "Tool.ShellAccess": () => "ok", "Tool.Cancel": () => null }).install();
    const abort = new AbortController();
    expect(await execute("shellAccess", { script: "true" }, abort.signal)).toBe("ok");
    abort.abort();
    await flush();
    expect(services.argsOf("Tool.Cancel")).toEqual([]);
  });
});

describe("askQuestion", () => {
  it.each([
    ["options that are not JSON", "Postgres, MySQL"],
    ["options that are a JSON object", '{"a":"Postgres"}'],
    ["options with a non-text entry", '["Postgres", 5]'],
  ])("%s returns the options error and asks nothing", async (_name, options) => {
    new FakeServices().install();
    expect(await execute("askQuestion", { question: "Which database?", options })).toBe(BAD_OPTIONS);
    expect(askStore.pending).toEqual([]);
  });

  it.each([
    ["with options", { question: "Which database?", header: "Database", options: '["Postgres","MySQL"]' }, "Database", ["Postgres", "MySQL"]],
    ["without options or header", { question: "What should the app be called?", options: "  " }, "", []],
  ])("asks the user %s and returns the answer", async (_name, input, header, options) => {
    new FakeServices().install();
    const answer = execute("askQuestion", input);
    await flush();
    const [entry] = askStore.pending;
    expect(entry).toMatchObject({ question: input.question, header, options, allowOther: true });
    expect(entry.id).toMatch(/^local-\d+$/);
    await askStore.answer(entry.id, "Postgres");
    expect(await answer).toBe("Postgres");
  });
});

describe("secrets and sudo", () => {
  let detach = () => {};
  afterEach(() => detach());

  function withPrompt() {
    const services = new FakeServices({ "Tool.SetRunSecret": () => null }).install();
    detach = secretStore.attach();
    return { services };
  }

  it("secretRequest with a bad name returns the name error without a prompt", async () => {
    const { services } = withPrompt();
    for (const name of ["db-url", "", "DB URL", "$(id)"]) {
      expect(await execute("secretRequest", { name, reason: "x" })).toBe(BAD_SECRET_NAME);
    }
    expect(secretStore.getSnapshot()).toBeNull();
    expect(services.argsOf("Tool.SetRunSecret")).toEqual([]);
  });

  it("secretRequest: given, the value goes to the service and never to the model; declined, it says so", async () => {
    const { services } = withPrompt();
    const given = execute("secretRequest", { name: "DB_URL", reason: "migrate the database" });
    await flush();
    expect(secretStore.getSnapshot()).toMatchObject({ name: "DB_URL", reason: "migrate the database" });
    await secretStore.provide("postgres://u:hunter2@db/app");
    const text = await given;
    expect(text).toBe(secretGiven("DB_URL"));
    expect(text).not.toContain("hunter2");
    expect(services.argsOf("Tool.SetRunSecret")).toEqual([["DB_URL", "postgres://u:hunter2@db/app"]]);

    const declined = execute("secretRequest", { name: "DB_URL", reason: "again" });
    await flush();
    await secretStore.decline();
    expect(await declined).toBe(secretDeclined("DB_URL"));
  });

  it("sudoAuth asks for the sudo password with the command as the reason", async () => {
    const { services } = withPrompt();
    const given = execute("sudoAuth", { command: "sudo systemctl restart nginx" });
    await flush();
    expect(secretStore.getSnapshot()).toMatchObject({ name: "sudo", reason: "run: sudo systemctl restart nginx" });
    await secretStore.provide("pw");
    expect(await given).toBe(SUDO_GIVEN);
    expect(services.argsOf("Tool.SetRunSecret")).toEqual([["sudo", "pw"]]);

    const declined = execute("sudoAuth", { command: "sudo reboot" });
    await flush();
    await secretStore.decline();
    expect(await declined).toBe(SUDO_DECLINED);
  });

  it("without a prompt on the page, requests count as declined", async () => {
    new FakeServices().install();
    expect(await execute("sudoAuth", { command: "sudo reboot" })).toBe(SUDO_DECLINED);
    expect(await execute("secretRequest", { name: "TOKEN", reason: "x" })).toBe(secretDeclined("TOKEN"));
  });
});
