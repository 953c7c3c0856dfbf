import * as React from "react";
import { RocketIcon, SparklesIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import type { OverviewData, Server } from "@/lib/records";
import { cn } from "@/lib/utils";
import { needsAttention } from "./attention";
import { AppsTable } from "./apps-table";
import { HostsList } from "./hosts-list";
import { ALL_SCOPE } from "./overview-prompt";
import { PageHeader } from "./page-header";
import { RefreshMenu } from "./refresh-menu";
import { formatAge } from "./time";
import { useNow } from "./use-now";

export function Dashboard({
  data,
  servers,
  generating,
  lastError,
  onSnapshot,
  onDeploy,
}: {
  data: OverviewData;
  servers: readonly Server[];
  generating: boolean;
  lastError: string | undefined;
  onSnapshot(scope: string): void;
  onDeploy(): void;
}) {
  const now = useNow();
  const [scope, setScope] = React.useState(ALL_SCOPE);
  const apps = data.apps ?? [];
  const hosts = data.hosts ?? [];
  const running = apps.filter((a) => a.status === "running").length;
  const attention = needsAttention(data, now);

  return (
    <div data-testid="overview-dashboard">
      <PageHeader
        title="Overview"
        description={data.summary || "Everything Korvane is currently running."}
        besideTitle={
          <RefreshMenu
            servers={servers}
            scope={scope}
            generating={generating}
            onRefresh={(next) => {
              setScope(next);
              onSnapshot(next);
            }}
          />
        }
        actions={
          <Button onClick={onDeploy}>
            <RocketIcon />
            Deploy
          </Button>
        }
      />

      {lastError && !generating && (
        <p className="bg-err-soft text-err text-meta -mt-4 mb-6 rounded-lg px-3 py-2 break-words" role="alert">
          The last refresh failed: {lastError}
        </p>
      )}

      <div className="grid grid-cols-4 gap-3">
        <Figure className="col-span-2" label="Apps running" value={String(running)} unit={`/ ${apps.length}`} />
        <Figure
          label="Needs attention"
          value={String(attention)}
          valueClassName={cn(attention > 0 && "text-warn")}
          testId="needs-attention"
        />
        <Figure label="Last snapshot" value={formatAge(data.updatedAt, now) || "—"} unit="ago" />
      </div>

      {data.insight && (
        <section className="bg-primary/5 border-primary/20 mt-6 flex gap-3 rounded-xl border px-4 py-3.5" data-testid="insight">
          <SparklesIcon className="text-primary mt-0.5 size-4 shrink-0" />
          <div className="min-w-0 space-y-1">
            <h3 className="eyebrow text-primary">Korvane noticed</h3>
            <p className="text-meta break-words whitespace-pre-line">{data.insight}</p>
          </div>
        </section>
      )}

      <section className="mt-8 space-y-3">
        <h3 className="text-section">Applications</h3>
        <AppsTable apps={apps} now={now} />
      </section>

      {hosts.length > 0 && (
        <section className="mt-8 space-y-3">
          <h3 className="text-section">Servers</h3>
          <HostsList hosts={hosts} now={now} />
        </section>
      )}
    </div>
  );
}

function Figure({
  label,
  value,
  unit,
  className,
  valueClassName,
  testId,
}: {
  label: string;
  value: string;
  unit?: string;
  className?: string;
  valueClassName?: string;
  testId?: string;
}) {
  return (
    <div className={cn("bg-card rounded-xl border px-4 py-3.5", className)} data-testid={testId}>
      <div className="eyebrow text-muted-foreground">{label}</div>
      <div className="mt-2 flex items-baseline gap-1.5">
        <span className={cn("text-metric", valueClassName)} data-testid="figure-value">
          {value}
        </span>
        {unit && <span className="text-muted-foreground text-meta">{unit}</span>}
      </div>
    </div>
  );
}
