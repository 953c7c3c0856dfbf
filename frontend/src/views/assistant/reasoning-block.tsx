import * as React from "react";
import { BrainIcon, ChevronDownIcon } from "lucide-react";
import { Markdown } from "@/components/markdown/markdown";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/utils";
import { thoughtLabel } from "./turn-parts";

/** How long the block stays open after the turn ends before it folds away. */
export const CLOSE_AFTER_MS = 1000;

/**
 * The model's reasoning: open by itself while the turn streams, folded once a second after it
 * ends. The time shown runs from the reasoning's first appearance to the end of the run; a
 * conversation loaded from disk never saw that happen.
 */
export function ReasoningBlock({ reasoning, streaming }: { reasoning: string; streaming: boolean }) {
  const [open, setOpen] = React.useState(streaming);
  const started = React.useRef<number | null>(streaming ? Date.now() : null);
  const [tookMs, setTookMs] = React.useState<number | null>(null);
  const wasStreaming = React.useRef(streaming);

  React.useEffect(() => {
    if (streaming) {
      if (started.current === null) {
        started.current = Date.now();
        setOpen(true);
      }
      wasStreaming.current = true;
      return;
    }
    if (!wasStreaming.current) return;
    wasStreaming.current = false;
    if (started.current !== null) setTookMs(Date.now() - started.current);
    const timer = setTimeout(() => setOpen(false), CLOSE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [streaming]);

  return (
    <Collapsible open={open} onOpenChange={setOpen} data-testid="reasoning">
      <CollapsibleTrigger className="text-muted-foreground hover:text-foreground focus-visible:ring-ring/50 -mx-1 flex items-center gap-1.5 rounded-md px-1 py-0.5 text-sm transition-colors outline-none focus-visible:ring-[3px]">
        <BrainIcon className="size-4" aria-hidden="true" />
        <span className={cn(streaming && "shimmer-text")} data-testid="reasoning-header">
          {streaming ? "Thinking..." : thoughtLabel(tookMs)}
        </span>
        <ChevronDownIcon className={cn("size-3.5 transition-transform", !open && "-rotate-90")} aria-hidden="true" />
      </CollapsibleTrigger>
      <CollapsibleContent className="data-[state=closed]:animate-collapsible-up data-[state=open]:animate-collapsible-down overflow-hidden">
        <div className="text-muted-foreground border-border mt-2 border-l-2 pl-3 text-sm">
          <Markdown streaming={streaming}>{reasoning}</Markdown>
        </div>
      </CollapsibleContent>
    </Collapsible>
  );
}
