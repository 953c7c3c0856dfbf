// The reference: a stdio MCP server on the official TypeScript SDK offering
// the same fifteen-tool manifest.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const sdk = (p) => import(pathToFileURL(join(root, "tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Server } = await sdk("server/index.js");
const { StdioServerTransport } = await sdk("server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk("types.js");

const tools = JSON.parse(readFileSync(join(root, "src/mcp/tools.json"), "utf8"));
const server = new Server({ name: "reference", version: "0.1.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (req) => ({
  content: [{ type: "text", text: req.params.name === "getCwd" ? process.cwd() : "" }],
  isError: false,
}));
await server.connect(new StdioServerTransport());
