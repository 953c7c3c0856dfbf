import { RefreshCwIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { cn } from "@/lib/utils";
import { DOWNLOAD_PAGE, useUpdate, type UpdateState } from "./use-update";

function updateLabel(state: UpdateState, latest: string): string {
  switch (state) {
    case "available":
      return `Update to v${latest}`;
    case "downloading":
      return "Downloading update…";
    case "ready":
      return "Restart to apply update";
    case "failed":
      return "Update failed · download manually";
  }
}

function siteOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

export function UpdateIndicator() {
  const { info, checking, check, state, act, updateAvailable } = useUpdate();
  if (!info) return null;

  if (updateAvailable) {
    const button = (
      <Button
        size="sm"
        data-testid="update-button"
        disabled={state === "downloading"}
        onClick={() => void act()}
        className={cn(
          "no-drag text-meta h-auto min-h-8 w-full justify-start gap-2 py-1.5 text-left font-medium whitespace-normal",
          state === "downloading" && "animate-pulse",
        )}
      >
        <span className="bg-primary-foreground size-1.5 shrink-0 rounded-full" aria-hidden="true" />
        <span className="min-w-0">{updateLabel(state, info.latest)}</span>
      </Button>
    );
    if (state !== "failed") return button;
    return (
      <Tooltip>
        <TooltipTrigger asChild>{button}</TooltipTrigger>
        <TooltipContent side="top">{siteOf(DOWNLOAD_PAGE)}</TooltipContent>
      </Tooltip>
    );
  }

  return (
    <div className="text-muted-foreground flex h-8 items-center gap-2 px-2" data-testid="version-line">
      <span className="bg-ok size-1.5 shrink-0 rounded-full" aria-hidden="true" />
      <span className="text-meta min-w-0 flex-1 truncate">Version {info.current}</span>
      <Tooltip>
        <TooltipTrigger asChild>
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label="Check for updates"
            disabled={checking}
            onClick={() => void check()}
            className="no-drag text-muted-foreground hover:text-foreground"
          >
            <RefreshCwIcon className={cn("size-3.5", checking && "animate-spin")} />
          </Button>
        </TooltipTrigger>
        <TooltipContent side="top">Check for updates</TooltipContent>
      </Tooltip>
    </div>
  );
}
