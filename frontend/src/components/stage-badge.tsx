import { Badge } from "@/components/ui/badge";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { Stage } from "@/lib/providers";
import { cn } from "@/lib/utils";

/** "Beta" outlined, or "Experimental" on the warning colour with the reason as tooltip. */
export function StageBadge({ stage, reason, className }: { stage: Stage; reason?: string; className?: string }) {
  if (stage === "beta") {
    return (
      <Badge variant="outline" className={cn("font-medium", className)}>
        Beta
      </Badge>
    );
  }
  const badge = (
    <Badge variant="warn" tabIndex={reason ? 0 : undefined} className={cn("font-medium", className)}>
      Experimental
    </Badge>
  );
  if (!reason) return badge;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{badge}</TooltipTrigger>
      <TooltipContent>{reason}</TooltipContent>
    </Tooltip>
  );
}
