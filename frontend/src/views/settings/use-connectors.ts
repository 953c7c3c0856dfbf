import * as React from "react";
import { reportError } from "@/lib/notices";
import type { ConnectorStatus } from "@/lib/records";
import { Connectors, events } from "@/lib/services";
import { on } from "@/lib/bridge";
import { appendLine, type ConnectorStep } from "./connector-state";

/** The connector rows, the program output per connector, and the one action that may run. */
export function useConnectors() {
  const [connectors, setConnectors] = React.useState<ConnectorStatus[] | null>(null);
  const [output, setOutput] = React.useState<Record<string, string[]>>({});
  const [running, setRunning] = React.useState<{ name: string; step: ConnectorStep } | null>(null);

  const checkAll = React.useCallback(async () => {
    setConnectors((await Connectors.CheckAll()) ?? []);
  }, []);

  React.useEffect(() => {
    checkAll().catch((error) => {
      setConnectors((current) => current ?? []);
      reportError("Failed to check connectors", error, { fixable: true, source: "connector" });
    });
    return on(events.connectorOutput, (name: unknown, line: unknown) => {
      if (typeof name !== "string" || typeof line !== "string") return;
      setOutput((all) => ({ ...all, [name]: appendLine(all[name], line) }));
    });
  }, [checkAll]);

  const clearOutput = (name: string) =>
    setOutput((all) => {
      const { [name]: _gone, ...rest } = all;
      return rest;
    });

  const run = async (name: string, step: ConnectorStep) => {
    if (running) return;
    setRunning({ name, step });
    clearOutput(name);
    try {
      if (step === "check") {
        const status = await Connectors.CheckAuth(name);
        setConnectors((rows) => rows?.map((row) => (row.name === name ? status : row)) ?? rows);
      } else {
        await (step === "install" ? Connectors.Install(name) : Connectors.Connect(name));
        await checkAll();
      }
      clearOutput(name);
    } catch (error) {
      reportError(`Failed to ${step} ${name}`, error, { fixable: true, source: "connector" });
    } finally {
      setRunning(null);
    }
  };

  return { connectors, output, running, run };
}
