import { RefreshCwIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { Server } from "@/lib/records";
import { cn } from "@/lib/utils";
import { ALL_SCOPE, VERCEL_SCOPE } from "./overview-prompt";

/** The refresh button: a menu of what to snapshot again, the last choice marked. */
export function RefreshMenu({
  servers,
  scope,
  generating,
  onRefresh,
}: {
  servers: readonly Server[];
  scope: string;
  generating: boolean;
  onRefresh(scope: string): void;
}) {
  return (
    <DropdownMenu>
      <Tooltip>
        <TooltipTrigger asChild>
          <DropdownMenuTrigger asChild>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label="Refresh overview"
              disabled={generating}
              className="text-muted-foreground"
            >
              <RefreshCwIcon className={cn(generating && "animate-spin")} />
            </Button>
          </DropdownMenuTrigger>
        </TooltipTrigger>
        <TooltipContent>Refresh overview</TooltipContent>
      </Tooltip>
      <DropdownMenuContent align="start" className="w-56">
        <DropdownMenuLabel>Take a new snapshot of</DropdownMenuLabel>
        <DropdownMenuSeparator />
        <DropdownMenuRadioGroup value={scope}>
          <ScopeItem value={ALL_SCOPE} label="All" onRefresh={onRefresh} />
          <ScopeItem value={VERCEL_SCOPE} label="Vercel" onRefresh={onRefresh} />
          {servers.map((s, i) => (
            <ScopeItem key={`${i}:${s.id}`} value={s.name} label={s.name} onRefresh={onRefresh} />
          ))}
        </DropdownMenuRadioGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

function ScopeItem({ value, label, onRefresh }: { value: string; label: string; onRefresh(scope: string): void }) {
  // onSelect, not the group's onValueChange: choosing the marked entry again refreshes too.
  return (
    <DropdownMenuRadioItem value={value} onSelect={() => onRefresh(value)}>
      <span className="truncate">{label}</span>
    </DropdownMenuRadioItem>
  );
}
