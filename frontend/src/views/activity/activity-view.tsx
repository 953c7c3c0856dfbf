import * as React from "react";
import { DownloadIcon, ListChecksIcon, RotateCwIcon, SearchIcon, SearchXIcon, TriangleAlertIcon, XIcon } from "lucide-react";
import { EmptyState } from "@/components/empty-state";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Select, SelectContent, SelectItem, SelectSeparator, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Skeleton } from "@/components/ui/skeleton";
import { decisions } from "./activity-format";
import { ActivityTable } from "./activity-table";
import { useActivity } from "./use-activity";

// Radix Select gives the empty value to its placeholder; "any" stands for no filter.
const ANY = "__any";
const LIMIT = 500;

export default function ActivityView() {
  const a = useActivity();
  const now = useNow(30_000);
  const empty = a.entries !== null && a.entries.length === 0;
  const nothingYet = empty && !a.filtered && !a.error;

  return (
    <div className="mx-auto flex w-full max-w-6xl flex-col gap-4 px-6 py-6">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div className="min-w-0">
          <h2 className="text-title">What the agent ran</h2>
          <p className="text-muted-foreground text-meta">Every command, where it ran, who allowed it and how it ended.</p>
        </div>
        <Button
          variant="outline"
          size="sm"
          onClick={() => void a.exportRecord()}
          disabled={a.exporting || nothingYet || a.entries === null}
        >
          <DownloadIcon />
          Export
        </Button>
      </div>

      {!nothingYet && (
        <div className="flex flex-wrap items-center gap-2" role="search">
          <div className="relative min-w-56 flex-1">
            <SearchIcon
              aria-hidden="true"
              className="text-muted-foreground pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2"
            />
            <Input
              type="search"
              value={a.text}
              onChange={(e) => a.setText(e.target.value)}
              onKeyDown={(e) => e.key === "Escape" && a.text && a.setText("")}
              placeholder="Search commands, servers and runs"
              aria-label="Search commands"
              className="h-8 pr-8 pl-8 [&::-webkit-search-cancel-button]:appearance-none"
            />
            {a.text && (
              <Button
                variant="ghost"
                size="icon-xs"
                aria-label="Clear the search"
                onClick={() => a.setText("")}
                className="text-muted-foreground absolute top-1/2 right-1 -translate-y-1/2"
              >
                <XIcon />
              </Button>
            )}
          </div>
          <Select value={a.filter.where || ANY} onValueChange={(v) => a.setWhere(v === ANY ? "" : v)}>
            <SelectTrigger size="sm" aria-label="Where" className="w-48">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value={ANY}>Everywhere</SelectItem>
              <SelectSeparator />
              <SelectItem value="local">This computer</SelectItem>
              {a.places
                .filter((p) => p !== "local")
                .map((p) => (
                  <SelectItem key={p} value={p} className="font-mono text-xs">
                    {p}
                  </SelectItem>
                ))}
            </SelectContent>
          </Select>
          <Select value={a.filter.decision || ANY} onValueChange={(v) => a.setDecision(v === ANY ? "" : v)}>
            <SelectTrigger size="sm" aria-label="Decision" className="w-48">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value={ANY}>Any decision</SelectItem>
              <SelectSeparator />
              {decisions.map((d) => (
                <SelectItem key={d.value} value={d.value}>
                  {d.look.label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </div>
      )}

      {a.error ? (
        <div
          role="alert"
          className="border-err/30 bg-err-soft text-err flex items-start gap-3 rounded-lg border px-4 py-3 text-sm"
        >
          <TriangleAlertIcon aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          <div className="min-w-0 flex-1">
            <p className="font-medium">The activity record could not be read.</p>
            <p className="text-meta break-words opacity-90">{a.error}</p>
          </div>
          <Button variant="outline" size="sm" onClick={a.retry}>
            <RotateCwIcon />
            Try again
          </Button>
        </div>
      ) : a.entries === null ? (
        <div className="flex flex-col gap-2" aria-hidden="true">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-9 w-full" />
          ))}
        </div>
      ) : nothingYet ? (
        <EmptyState icon={ListChecksIcon} title="Nothing has run yet." className="py-24">
          Every command the agent runs will be listed here.
        </EmptyState>
      ) : empty ? (
        <EmptyState icon={SearchXIcon} title="No commands match these filters." className="py-16">
          <Button variant="link" className="h-auto p-0" onClick={a.clear}>
            Clear the filters
          </Button>{" "}
          to see every command.
        </EmptyState>
      ) : (
        <>
          <ActivityTable entries={a.entries} now={now} />
          {a.entries.length >= LIMIT && (
            <p className="text-muted-foreground text-meta text-center">
              Showing the newest {LIMIT}. Narrow the filters, or export the whole record.
            </p>
          )}
        </>
      )}
    </div>
  );
}

/** The current time, moving on every `ms`, so relative times stay true while the view is open. */
function useNow(ms: number): number {
  const [now, setNow] = React.useState(() => Date.now());
  React.useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(timer);
  }, [ms]);
  return now;
}
