import { Badge } from "@/components/ui/badge";

const known: Record<string, { label: string; variant: "ok" | "info" | "err" }> = {
  running: { label: "Running", variant: "ok" },
  deploying: { label: "Deploying", variant: "info" },
  failed: { label: "Failed", variant: "err" },
};

/** An app's status as a coloured badge; words we don't know are shown as they are, on grey. */
export function StatusBadge({ status }: { status: string }) {
  // Own keys only: a status such as "constructor" from the model is just a word.
  const hit = Object.hasOwn(known, status) ? known[status] : undefined;
  if (hit) {
    return (
      <Badge variant={hit.variant} className="gap-1.5">
        <span className="size-1.5 rounded-full bg-current" aria-hidden="true" />
        {hit.label}
      </Badge>
    );
  }
  const text = status ? status.charAt(0).toUpperCase() + status.slice(1) : "Unknown";
  return (
    <Badge variant="secondary" className="text-muted-foreground max-w-32 truncate">
      {text}
    </Badge>
  );
}
