import * as React from "react";
import { AccordionContent, AccordionItem, AccordionTrigger } from "@/components/ui/accordion";
import { BrandLogo } from "@/components/brand-logo";
import { StageBadge } from "@/components/stage-badge";
import { Switch } from "@/components/ui/switch";
import { experimentalWarning, type Provider } from "@/lib/providers";
import { cn } from "@/lib/utils";
import { IconTile } from "./section";

export type StatusTone = "ok" | "muted";

/** The frame every provider row shares: logo, name, status and the "Use …" switch over its details. */
export function ProviderRow({
  provider,
  available,
  version,
  status,
  tone,
  selected,
  onSelect,
  onToggle,
  children,
}: {
  provider: Provider;
  available: boolean;
  version?: string;
  status: string;
  tone: StatusTone;
  selected: boolean;
  onSelect(): void;
  /** Opens or closes the row, as its chevron does. */
  onToggle(): void;
  children: React.ReactNode;
}) {
  return (
    <AccordionItem value={provider.id} data-testid={`provider-${provider.id}`}>
      {/* The whole header opens the row for the pointer; the chevron is its keyboard control. */}
      <div className="flex cursor-pointer items-center gap-3 px-4 py-3" onClick={onToggle}>
        <IconTile className={cn("bg-background border", !available && "opacity-45 grayscale")}>
          <BrandLogo logo={provider.logo} invertInDark={provider.invertInDark} className="size-[1.125rem]" />
        </IconTile>
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-2">
            <span className="text-item truncate">{provider.label}</span>
            {version && <span className="text-muted-foreground shrink-0 font-mono text-micro">v{version}</span>}
            {provider.stage && (
              <span onClick={(e) => e.stopPropagation()} className="flex">
                <StageBadge stage={provider.stage} reason={experimentalWarning(provider.label)} />
              </span>
            )}
          </div>
          <p className="text-muted-foreground text-meta mt-0.5 flex items-center gap-1.5" data-testid="provider-status">
            {tone === "ok" && <span className="bg-ok size-1.5 shrink-0 rounded-full" aria-hidden="true" />}
            <span className="truncate">{status}</span>
          </p>
        </div>
        <div className="flex items-center gap-1" onClick={(e) => e.stopPropagation()}>
          <Switch checked={selected} onCheckedChange={onSelect} aria-label={`Use ${provider.label}`} />
          <AccordionTrigger aria-label={`${provider.label} settings`} className="hover:bg-accent ml-1 flex-none items-center rounded-md p-2" />
        </div>
      </div>
      <AccordionContent className="px-4 pt-1 pb-5 sm:pl-16">{children}</AccordionContent>
    </AccordionItem>
  );
}
