import { DownloadIcon, Loader2Icon, LogInIcon, RefreshCwIcon } from "lucide-react";
import { BrandLogo } from "@/components/brand-logo";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { connectorLogos } from "@/lib/logos";
import { reportError } from "@/lib/notices";
import type { ConnectorStatus } from "@/lib/records";
import { openExternal } from "@/lib/shell";
import { cn } from "@/lib/utils";
import { connectorAction, connectorStatusText, linkify, type ConnectorStep } from "./connector-state";
import { IconTile, Panel, Section } from "./section";
import { useConnectors } from "./use-connectors";

export function ConnectorsSection() {
  const { connectors, output, running, run } = useConnectors();
  return (
    <Section
      title="Connectors"
      description="The deploy-target CLIs Korvane can drive on your behalf."
      testId="connectors-section"
    >
      <Panel>
        {connectors === null
          ? [0, 1].map((i) => (
              <div key={i} className="flex items-center gap-3 px-4 py-3.5" data-testid="connector-placeholder">
                <Skeleton className="size-9 rounded-lg" />
                <div className="flex-1 space-y-2">
                  <Skeleton className="h-3.5 w-28" />
                  <Skeleton className="h-3 w-44" />
                </div>
                <Skeleton className="h-8 w-24" />
              </div>
            ))
          : connectors.map((c) => (
              <ConnectorRow
                key={c.name}
                connector={c}
                lines={output[c.name]}
                step={running?.name === c.name ? running.step : null}
                disabled={running !== null}
                onRun={(step) => void run(c.name, step)}
              />
            ))}
      </Panel>
    </Section>
  );
}

function ConnectorRow({
  connector,
  lines,
  step,
  disabled,
  onRun,
}: {
  connector: ConnectorStatus;
  lines: string[] | undefined;
  step: ConnectorStep | null;
  disabled: boolean;
  onRun(step: ConnectorStep): void;
}) {
  const logo = connectorLogos[connector.name];
  return (
    <div data-testid={`connector-${connector.name}`}>
      <div className="flex items-center gap-3 px-4 py-3">
        <IconTile className="bg-background border">{logo && <BrandLogo logo={logo} className="size-[1.125rem]" />}</IconTile>
        <div className="min-w-0 flex-1">
          <div className="text-item truncate">{connector.displayName}</div>
          <div className="text-muted-foreground text-meta mt-0.5 flex min-w-0 items-center gap-1.5">
            {connector.checked && connector.authenticated && (
              <span className="bg-ok size-1.5 shrink-0 rounded-full" aria-hidden="true" />
            )}
            <span className="truncate" data-testid="connector-status">
              <span className="font-mono">{connector.name}</span> · {connectorStatusText(connector)}
            </span>
          </div>
        </div>
        <ConnectorButton connector={connector} step={step} disabled={disabled} onRun={onRun} />
      </div>
      {lines && lines.length > 0 && <OutputBlock lines={lines} />}
    </div>
  );
}

function ConnectorButton({
  connector,
  step,
  disabled,
  onRun,
}: {
  connector: ConnectorStatus;
  step: ConnectorStep | null;
  disabled: boolean;
  onRun(step: ConnectorStep): void;
}) {
  const action = connectorAction(connector);
  const busy = step !== null;
  const spinner = <Loader2Icon className="animate-spin" />;

  if (action === "install") {
    return (
      <Button variant="outline" size="sm" disabled={disabled} onClick={() => onRun("install")}>
        {busy ? spinner : <DownloadIcon />}
        {busy ? "Installing…" : "Install"}
      </Button>
    );
  }
  if (action === "connect") {
    return (
      <Button size="sm" disabled={disabled} onClick={() => onRun("connect")}>
        {busy ? spinner : <LogInIcon />}
        {busy ? "Connecting…" : "Connect"}
      </Button>
    );
  }
  // Signed in, the check is a quiet refresh; otherwise it says what it does.
  const quiet = connector.checked && connector.authenticated && !busy;
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant={quiet ? "ghost" : "outline"}
          size={quiet ? "icon-sm" : "sm"}
          disabled={disabled}
          aria-label={quiet ? "Check sign-in" : undefined}
          onClick={() => onRun("check")}
          className={cn(quiet && "text-muted-foreground")}
        >
          {busy ? spinner : <RefreshCwIcon />}
          {!quiet && (busy ? "Checking…" : "Check sign-in")}
        </Button>
      </TooltipTrigger>
      <TooltipContent>Ask this CLI whether it is signed in. It may open a browser.</TooltipContent>
    </Tooltip>
  );
}

function OutputBlock({ lines }: { lines: string[] }) {
  const open = (href: string) => openExternal(href).catch((error) => reportError("Could not open the link", error));
  return (
    <pre
      data-testid="connector-output"
      aria-live="polite"
      className="bg-muted/60 text-muted-foreground mx-4 mb-3 max-h-64 overflow-auto rounded-lg border px-3 py-2 font-mono text-micro leading-relaxed break-all whitespace-pre-wrap"
    >
      {lines.map((line, i) => (
        <div key={i}>
          {linkify(line).map((segment, j) =>
            segment.href ? (
              <a
                key={j}
                href={segment.href}
                target="_blank"
                rel="noreferrer noopener"
                onClick={(e) => {
                  e.preventDefault();
                  void open(segment.href!);
                }}
                className="text-primary underline underline-offset-2"
              >
                {segment.text}
              </a>
            ) : (
              <span key={j}>{segment.text}</span>
            ),
          )}
        </div>
      ))}
    </pre>
  );
}
