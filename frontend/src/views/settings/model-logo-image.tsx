import * as React from "react";
import { cn } from "@/lib/utils";
import { modelLogoUrl } from "./model-logo";

/** A model's provider logo from the public logo service; nothing at all when it fails to load. */
export function ModelLogo({ modelId, className }: { modelId: string; className?: string }) {
  const [failed, setFailed] = React.useState(false);
  React.useEffect(() => setFailed(false), [modelId]);
  if (failed || !modelId) return null;
  return (
    <img
      src={modelLogoUrl(modelId)}
      alt=""
      aria-hidden="true"
      loading="lazy"
      referrerPolicy="no-referrer"
      data-testid="model-logo"
      onError={() => setFailed(true)}
      // The logos are dark marks on transparent.
      className={cn("size-4 shrink-0 dark:invert", className)}
    />
  );
}
