import * as React from "react";
import { useSearchParams } from "react-router-dom";
import { on } from "@/lib/bridge";
import { reportError, toastSuccess } from "@/lib/notices";
import type { ActivityEntry } from "@/lib/records";
import { Activity, events } from "@/lib/services";
import { errorText } from "@/lib/utils";
import { filterFromParams, paramsFromFilter } from "./activity-format";

/** How often the record's size is checked for lines written by the harnesses' tool servers. */
export const POLL_MS = 3000;
/** How long typing may pause before the text filter is applied. */
const TYPING_MS = 250;

/**
 * The activity record as the view shows it: the entries for the filter in the address, kept
 * current by the window's own appends (an event) and by polling the file's size for the lines
 * tool servers write.
 */
export function useActivity() {
  const [params, setParams] = useSearchParams();
  const filter = React.useMemo(() => filterFromParams(params), [params]);
  const [text, setTextNow] = React.useState(filter.text);
  const [entries, setEntries] = React.useState<ActivityEntry[] | null>(null);
  const [error, setError] = React.useState<string | null>(null);
  const [exporting, setExporting] = React.useState(false);
  // Every place seen so far, so the filter can offer places the current list leaves out.
  const [places, setPlaces] = React.useState<string[]>(() => (filter.where ? [filter.where] : []));
  const latest = React.useRef(0);
  const size = React.useRef<number | null>(null);

  const load = React.useCallback(async () => {
    const seq = ++latest.current;
    try {
      // The size first: whatever is appended after it changes the size and loads again.
      const now = await Activity.Size();
      const list = (await Activity.List(filter)) ?? [];
      if (seq !== latest.current) return;
      size.current = now;
      setEntries(list);
      setError(null);
      setPlaces((known) => {
        const add = list.map((e) => e.where).filter((w, i, all) => w && !known.includes(w) && all.indexOf(w) === i);
        return add.length ? [...known, ...add] : known;
      });
    } catch (e) {
      if (seq !== latest.current) return;
      setError(errorText(e));
    }
  }, [filter]);

  React.useEffect(() => {
    void load();
  }, [load]);

  React.useEffect(() => on(events.activityAppended, () => void load()), [load]);

  React.useEffect(() => {
    const timer = window.setInterval(async () => {
      try {
        const now = await Activity.Size();
        if (size.current !== null && now !== size.current) void load();
      } catch {
        // the next tick tries again
      }
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [load]);

  const update = React.useCallback(
    (change: Partial<{ text: string; where: string; decision: string }>) => {
      setParams((prev) => paramsFromFilter({ ...filterFromParams(prev), ...change }), { replace: true });
    },
    [setParams],
  );

  // The text box answers at once; the list follows once typing pauses.
  const pushed = React.useRef(filter.text);
  React.useEffect(() => {
    if (text === filter.text) return;
    const timer = window.setTimeout(() => {
      pushed.current = text;
      update({ text });
    }, TYPING_MS);
    return () => window.clearTimeout(timer);
  }, [text, filter.text, update]);

  // An address changed from elsewhere (a link from the Assistant) replaces what was typed.
  React.useEffect(() => {
    if (filter.text === pushed.current) return;
    pushed.current = filter.text;
    setTextNow(filter.text);
  }, [filter.text]);

  const exportRecord = React.useCallback(async () => {
    setExporting(true);
    try {
      const path = await Activity.Export();
      toastSuccess(`Exported to ${path}`);
    } catch (e) {
      reportError("Could not export the activity", e);
    } finally {
      setExporting(false);
    }
  }, []);

  const filtered = Boolean(filter.text.trim() || filter.where || filter.decision);
  return {
    filter,
    filtered,
    text,
    setText: setTextNow,
    setWhere: (where: string) => update({ where }),
    setDecision: (decision: string) => update({ decision }),
    clear: () => {
      pushed.current = "";
      setTextNow("");
      update({ text: "", where: "", decision: "" });
    },
    entries,
    error,
    retry: () => void load(),
    places,
    exporting,
    exportRecord,
  };
}
