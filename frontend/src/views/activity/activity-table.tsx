import * as React from "react";
import { ChevronRightIcon, MonitorIcon, ServerIcon } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { providerById } from "@/lib/providers";
import type { ActivityEntry } from "@/lib/records";
import { cn } from "@/lib/utils";
import {
  decisionLook,
  durationText,
  exactTime,
  outcomeLook,
  relativeTime,
  sizeText,
  visiblePieces,
  type Look,
} from "./activity-format";

/** Newest first; a row opens to show the whole command and where it came from. */
export function ActivityTable({ entries, now }: { entries: readonly ActivityEntry[]; now: number }) {
  const [open, setOpen] = React.useState<ReadonlySet<string>>(() => new Set());
  const keys = React.useMemo(() => rowKeys(entries), [entries]);
  const toggle = (key: string) =>
    setOpen((prev) => {
      const next = new Set(prev);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  return (
    <div className="@container rounded-lg border">
      {/* Narrow, Time and Duration keep their columns (the open row spans all six) at no width. */}
      <Table className="min-w-[36rem] table-fixed whitespace-nowrap" data-testid="activity-table">
        <TableHeader className="bg-muted/40 [&_th]:text-meta [&_th]:h-9">
          <TableRow className="hover:bg-transparent">
            <TableHead className="w-28 pl-3 @max-3xl:w-0 @max-3xl:p-0 @max-3xl:*:hidden">
              <span>Time</span>
            </TableHead>
            <TableHead className="w-36 pl-3 @3xl:w-44 @3xl:pl-2">Where</TableHead>
            <TableHead>Command</TableHead>
            <TableHead className="w-40">Decision</TableHead>
            <TableHead className="w-28 @3xl:w-36">Outcome</TableHead>
            <TableHead className="w-20 pr-3 text-right @max-3xl:w-0 @max-3xl:p-0 @max-3xl:*:hidden">
              <span>Duration</span>
            </TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          {entries.map((entry, i) => (
            <EntryRows
              key={keys[i]}
              entry={entry}
              now={now}
              open={open.has(keys[i])}
              onToggle={() => toggle(keys[i])}
            />
          ))}
        </TableBody>
      </Table>
    </div>
  );
}

function EntryRows({
  entry,
  now,
  open,
  onToggle,
}: {
  entry: ActivityEntry;
  now: number;
  open: boolean;
  onToggle(): void;
}) {
  const detailId = React.useId();
  return (
    <>
      <TableRow
        data-testid="activity-row"
        data-state={open ? "selected" : undefined}
        className="cursor-pointer"
        onClick={onToggle}
      >
        <TableCell className="pl-3 @max-3xl:w-0 @max-3xl:p-0 @max-3xl:*:hidden">
          <Tooltip>
            <TooltipTrigger asChild>
              <time dateTime={entry.time} className="text-muted-foreground text-meta tabular-nums">
                {relativeTime(entry.time, now)}
              </time>
            </TooltipTrigger>
            <TooltipContent side="right">{exactTime(entry.time)}</TooltipContent>
          </Tooltip>
        </TableCell>
        <TableCell className="pl-3 @3xl:pl-2">
          <Where where={entry.where} />
        </TableCell>
        <TableCell className="overflow-hidden">
          <button
            type="button"
            aria-expanded={open}
            aria-controls={open ? detailId : undefined}
            onClick={(e) => {
              e.stopPropagation();
              onToggle();
            }}
            className="focus-visible:ring-ring/50 flex w-full min-w-0 items-center gap-1.5 rounded-sm text-left outline-none focus-visible:ring-[3px]"
          >
            <ChevronRightIcon
              aria-hidden="true"
              className={cn("text-muted-foreground size-3.5 shrink-0 transition-transform", open && "rotate-90")}
            />
            <code className="truncate font-mono text-xs" data-testid="activity-command">
              <CommandText command={entry.command} oneLine />
            </code>
          </button>
        </TableCell>
        <TableCell>
          <LookBadge look={decisionLook(entry.decision)} title={entry.decision} />
        </TableCell>
        <TableCell>
          <LookBadge look={outcomeLook(entry)} />
        </TableCell>
        <TableCell className="text-muted-foreground text-meta pr-3 text-right tabular-nums @max-3xl:w-0 @max-3xl:p-0 @max-3xl:*:hidden">
          <span>{durationText(entry)}</span>
        </TableCell>
      </TableRow>
      {open && (
        <TableRow id={detailId} className="bg-muted/30 hover:bg-muted/30">
          <TableCell colSpan={6} className="px-3 pt-1 pb-3 whitespace-normal">
            <pre className="bg-background max-h-80 overflow-auto rounded-md border p-3 font-mono text-xs break-all whitespace-pre-wrap">
              <CommandText command={entry.command} />
            </pre>
            <dl className="text-meta mt-2 flex flex-wrap gap-x-6 gap-y-1">
              <Detail term="Asked at">{exactTime(entry.time)}</Detail>
              <Detail term="Engine">{engineLabel(entry.engine)}</Detail>
              {entry.runId && (
                <Detail term="Run">
                  <span className="font-mono text-xs">{entry.runId}</span>
                </Detail>
              )}
              {entry.exit !== "" && <Detail term="Took" className="@3xl:hidden">{durationText(entry)}</Detail>}
              {entry.exit !== "" && <Detail term="Output">{sizeText(entry.outputBytes)}</Detail>}
            </dl>
          </TableCell>
        </TableRow>
      )}
    </>
  );
}

/** The command as it ran: characters that would act or hide are drawn as named tags. */
function CommandText({ command, oneLine }: { command: string; oneLine?: boolean }) {
  return visiblePieces(command, oneLine).map((p, i) =>
    typeof p === "string" ? (
      p
    ) : (
      <span
        key={i}
        data-mark={p.mark}
        title={p.mark.startsWith("U+") ? `Invisible character ${p.mark}` : `Control character ${p.mark}`}
        className="bg-warn-soft text-warn mx-px rounded-[3px] px-1 font-sans text-[0.9em] font-medium"
      >
        {p.mark}
      </span>
    ),
  );
}

function Where({ where }: { where: string }) {
  const local = where === "local";
  const Icon = local ? MonitorIcon : ServerIcon;
  return (
    <span className="flex min-w-0 items-center gap-1.5" title={local ? "This computer, in the sandbox" : where}>
      <Icon aria-hidden="true" className="text-muted-foreground size-3.5 shrink-0" />
      <span className={cn("truncate", local ? "text-meta" : "font-mono text-xs")}>{where}</span>
    </span>
  );
}

function LookBadge({ look, title }: { look: Look; title?: string }) {
  return (
    <Badge variant={look.tone} title={title} className="max-w-full truncate">
      {look.label}
    </Badge>
  );
}

function Detail({ term, className, children }: { term: string; className?: string; children: React.ReactNode }) {
  return (
    <div className={cn("flex min-w-0 gap-1.5", className)}>
      <dt className="text-muted-foreground">{term}</dt>
      <dd className="min-w-0 break-all">{children}</dd>
    </div>
  );
}

function engineLabel(engine: string): string {
  if (!engine) return "Unknown";
  const label = providerById(engine)?.label ?? engine;
  return engine === "openrouter" ? `${label} (in Korvane)` : label;
}

/** Stable keys while new entries arrive on top: the entry's own fields, and a count for twins. */
function rowKeys(entries: readonly ActivityEntry[]): string[] {
  const seen = new Map<string, number>();
  return entries.map((e) => {
    const base = [e.time, e.where, e.runId, e.ms, e.command.slice(0, 200)].join("\u0000");
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    return `${base}\u0000${n}`;
  });
}
