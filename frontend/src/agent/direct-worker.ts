// The direct engine's worker: one turn, started by the page.
import { serveDirectTurn, type Port } from "./direct-thread";

serveDirectTurn(self as unknown as Port);
