// The official TypeScript MCP client talks to `korvane mcp` over stdio.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.KORVANE_BIN ?? join(here, "../../build/korvane");
const manifest = JSON.parse(readFileSync(join(here, "../../src/mcp/tools.json"), "utf8"));

function isolatedEnv(home) {
  // A temporary HOME, so the server reads no real settings.
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, ".config") };
  return env;
}

test("the MCP SDK client initializes, lists the tools and calls them", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "korvane-interop-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const cwd = join(home, "project");
  mkdirSync(cwd);
  mkdirSync(join(home, ".config", "Korvane"), { recursive: true });
  const server = { id: "s1", name: "web", ipAddress: "10.0.0.5", port: "22", user: "deploy", keyPath: "~/.ssh/id_ed25519" };
  writeFileSync(join(home, ".config", "Korvane", "config.json"), JSON.stringify({ servers: [server] }, null, 2));

  const transport = new StdioClientTransport({ command: bin, args: ["mcp"], env: isolatedEnv(home), cwd, stderr: "pipe" });
  const client = new Client({ name: "interop-test", version: "1.0.0" });
  await client.connect(transport);
  t.after(() => client.close());

  assert.deepEqual(client.getServerVersion(), { name: "korvane", version: "0.1.0" });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 15);
  assert.deepEqual(tools.map((x) => x.name), manifest.map((x) => x.name));
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object");
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  }

  const cwdResult = await client.callTool({ name: "getCwd", arguments: {} });
  assert.equal(cwdResult.isError, false);
  assert.deepEqual(cwdResult.content, [{ type: "text", text: cwd }]);

  const servers = await client.callTool({ name: "getAllowedServers", arguments: {} });
  assert.equal(servers.isError, false);
  assert.deepEqual(JSON.parse(servers.content[0].text), [server]);

  await client.ping();
});

test("an unknown tool is a protocol error the client raises", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "korvane-interop-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const transport = new StdioClientTransport({ command: bin, args: ["mcp"], env: isolatedEnv(home), cwd: home });
  const client = new Client({ name: "interop-test", version: "1.0.0" });
  await client.connect(transport);
  t.after(() => client.close());
  await assert.rejects(client.callTool({ name: "noSuchTool", arguments: {} }), /unknown tool: noSuchTool/);
  const servers = await client.callTool({ name: "getAllowedServers", arguments: {} });
  assert.equal(servers.content[0].text, "[]");
});
