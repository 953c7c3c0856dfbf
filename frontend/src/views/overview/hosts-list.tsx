import { ServerIcon } from "lucide-react";
import type { OverviewHost } from "@/lib/records";
import { cn } from "@/lib/utils";
import { diskIsFull } from "./attention";
import { formatAge } from "./time";

export function HostsList({ hosts, now }: { hosts: readonly OverviewHost[]; now: number }) {
  return (
    <div className="bg-card divide-y overflow-hidden rounded-xl border" data-testid="hosts-list">
      {hosts.map((host, i) => (
        <HostRow key={i} host={host} now={now} />
      ))}
    </div>
  );
}

function HostRow({ host, now }: { host: OverviewHost; now: number }) {
  const uptime = formatAge(host.bootedAt, now);
  const detail = [host.os, uptime && `up ${uptime}`].filter(Boolean).join(" · ");
  const full = diskIsFull(host);
  const pct = Number.isFinite(host.diskUsedPct) ? host.diskUsedPct : 0;
  const fill = Math.min(100, Math.max(0, pct));
  return (
    <div className="flex items-center gap-4 px-4 py-3.5" data-testid="host-row">
      <span className="bg-muted text-muted-foreground flex size-8 shrink-0 items-center justify-center rounded-lg">
        <ServerIcon className="size-4" />
      </span>
      <div className="min-w-0 flex-1">
        <div className="text-item truncate" title={host.name}>
          {host.name || "—"}
        </div>
        {detail && (
          <div className="text-muted-foreground text-micro truncate" title={detail}>
            {detail}
          </div>
        )}
      </div>
      <div className="w-44 shrink-0 space-y-1.5">
        <div className="flex items-baseline justify-between gap-2 text-micro">
          <span className="text-muted-foreground">Disk</span>
          <span className={cn("font-medium tabular-nums", full ? "text-warn" : "text-ok")} data-testid="disk-text">
            {pct}%{host.diskSize && <span className="text-muted-foreground font-normal"> of {host.diskSize}</span>}
          </span>
        </div>
        <div
          className="bg-muted h-1.5 overflow-hidden rounded-full"
          role="progressbar"
          aria-label={`Disk used on ${host.name}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={fill}
        >
          <div
            className={cn("h-full rounded-full transition-[width]", full ? "bg-warn" : "bg-ok")}
            style={{ width: `${fill}%` }}
            data-testid="disk-bar"
          />
        </div>
      </div>
    </div>
  );
}
