// What a connector row says and offers, from the service's status record, and what it keeps of
// the program's output.
import type { ConnectorStatus } from "@/lib/records";

export type ConnectorStep = "check" | "install" | "connect";

export function connectorStatusText(c: ConnectorStatus): string {
  if (!c.installed) return "Not installed";
  if (!c.checked) return "Installed · sign-in not checked";
  return c.authenticated ? "Connected" : "Installed, not connected";
}

/** The one action a row offers. */
export function connectorAction(c: ConnectorStatus): ConnectorStep {
  if (!c.installed) return "install";
  if (c.checked && !c.authenticated) return "connect";
  return "check";
}

/** Lines kept per connector under its row. */
export const OUTPUT_LINES = 12;

export function appendLine(lines: readonly string[] | undefined, line: string): string[] {
  const next = [...(lines ?? []), line];
  return next.length > OUTPUT_LINES ? next.slice(next.length - OUTPUT_LINES) : next;
}

export type Segment = { text: string; href?: string };

// From the scheme up to white space, a quote or an angle bracket.
const addressPattern = /https?:\/\/[^\s"'<>]+/gi;

/** Splits an output line into plain text and web addresses. */
export function linkify(line: string): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  for (const match of line.matchAll(addressPattern)) {
    const start = match.index ?? 0;
    if (start > at) segments.push({ text: line.slice(at, start) });
    segments.push({ text: match[0], href: match[0] });
    at = start + match[0].length;
  }
  if (at < line.length) segments.push({ text: line.slice(at) });
  return segments;
}
