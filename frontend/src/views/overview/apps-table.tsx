import { GlobeIcon, ServerIcon } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { reportError } from "@/lib/notices";
import type { OverviewApp } from "@/lib/records";
import { openExternal } from "@/lib/shell";
import { certBadge, hostOf, isPublicDomain } from "./attention";
import { StatusBadge } from "./status-badge";
import { formatAge } from "./time";

export function AppsTable({ apps, now }: { apps: readonly OverviewApp[]; now: number }) {
  if (apps.length === 0) {
    return (
      <p className="text-muted-foreground text-meta rounded-xl border border-dashed px-4 py-8 text-center">
        The last snapshot found nothing running here.
      </p>
    );
  }
  return (
    <div className="bg-card overflow-hidden rounded-xl border">
      <Table data-testid="apps-table" className="table-fixed">
        <TableHeader className="bg-muted/40">
          <TableRow className="hover:bg-transparent">
            <TableHead className="w-[38%] pl-4">Application</TableHead>
            <TableHead className="w-[16%]">Status</TableHead>
            <TableHead>Domain</TableHead>
            <TableHead className="w-24 pr-4 text-right">Live for</TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          {apps.map((app, i) => (
            <AppRow key={i} app={app} now={now} />
          ))}
        </TableBody>
      </Table>
    </div>
  );
}

function AppRow({ app, now }: { app: OverviewApp; now: number }) {
  const Icon = isPublicDomain(app.domain) ? GlobeIcon : ServerIcon;
  const detail = [app.kind, app.provider].filter(Boolean).join(" · ");
  return (
    <TableRow data-testid="app-row">
      <TableCell className="py-3 pl-4">
        <div className="flex min-w-0 items-center gap-3">
          <span className="bg-muted text-muted-foreground flex size-8 shrink-0 items-center justify-center rounded-lg">
            <Icon className="size-4" data-testid={isPublicDomain(app.domain) ? "icon-globe" : "icon-server"} />
          </span>
          <div className="min-w-0">
            <div className="text-item truncate" title={app.name}>
              {app.name || "—"}
            </div>
            {detail && (
              <div className="text-muted-foreground text-micro truncate" title={detail}>
                {detail}
              </div>
            )}
          </div>
        </div>
      </TableCell>
      <TableCell>
        <StatusBadge status={app.status} />
      </TableCell>
      <TableCell>
        <DomainCell app={app} now={now} />
      </TableCell>
      <TableCell className="pr-4 text-right">
        <LiveFor since={app.since} now={now} />
      </TableCell>
    </TableRow>
  );
}

function DomainCell({ app, now }: { app: OverviewApp; now: number }) {
  if (!app.domain) return <span className="text-muted-foreground">—</span>;
  if (!isPublicDomain(app.domain)) {
    return (
      <span className="text-muted-foreground block truncate font-mono text-micro" title={app.domain}>
        {app.domain}
      </span>
    );
  }
  const host = hostOf(app.domain);
  const expires = Date.parse(app.certExpires);
  const tooltip = Number.isFinite(expires)
    ? `Certificate valid until ${new Date(expires).toLocaleDateString()}`
    : `Open ${host}`;
  const badge = certBadge(app.certExpires, now);
  const address = `https://${host}`;
  const open = () => openExternal(address).catch((error) => reportError("Could not open the link", error));
  return (
    <div className="flex min-w-0 items-center gap-2">
      <Tooltip>
        <TooltipTrigger asChild>
          <a
            href={address}
            target="_blank"
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              void open();
            }}
            className="hover:text-primary min-w-0 truncate font-mono text-micro underline-offset-2 hover:underline"
          >
            {host}
          </a>
        </TooltipTrigger>
        <TooltipContent>{tooltip}</TooltipContent>
      </Tooltip>
      {badge && (
        <Badge variant={badge.tone} data-testid="cert-badge">
          {badge.text}
        </Badge>
      )}
    </div>
  );
}

function LiveFor({ since, now }: { since: string; now: number }) {
  const age = formatAge(since, now);
  if (!age) return <span className="text-muted-foreground">—</span>;
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span tabIndex={0} className="tabular-nums outline-none focus-visible:underline">
          {age}
        </span>
      </TooltipTrigger>
      <TooltipContent>{new Date(Date.parse(since)).toLocaleString()}</TooltipContent>
    </Tooltip>
  );
}
