import * as React from "react";
import { ArrowRightIcon, ChevronDownIcon, TriangleAlertIcon } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { counted } from "../turn-parts";
import { CardBand, CardFooter, CardFrame, ProviderLogo } from "./card-frame";
import { distinctProviders, kindOf, shownPath, type ProvidersData, type ServiceRow } from "./card-data";

export const CREATE_PLAN_PROMPT = "Go with these providers.";

/** Rows appear one after another, this far apart. */
const ROW_STAGGER_MS = 60;

function KindIcon({ kind }: { kind?: string }) {
  const { label, icon: Icon } = kindOf(kind);
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span
          role="img"
          aria-label={label}
          tabIndex={0}
          className="bg-muted text-muted-foreground flex size-8 shrink-0 items-center justify-center rounded-lg outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
        >
          <Icon className="size-4" />
        </span>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function ServiceItem({ service, index }: { service: ServiceRow; index: number }) {
  const [open, setOpen] = React.useState(false);
  const path = shownPath(service.path);
  const explains = service.runs !== undefined || service.why !== undefined || service.alternatives.length > 0;
  return (
    <li
      data-testid="provider-row"
      className="animate-in fade-in-0 slide-in-from-bottom-1 fill-mode-both flex flex-col gap-2.5 px-4 py-3.5"
      style={{ animationDelay: `${index * ROW_STAGGER_MS}ms` }}
    >
      <div className="flex items-center gap-3">
        <KindIcon kind={service.kind} />
        <div className="flex min-w-0 flex-col">
          <span className="text-item truncate">{service.name}</span>
          {path && <span className="text-muted-foreground truncate font-mono text-xs">{path}</span>}
        </div>
        {service.provider && (
          <>
            <span aria-hidden="true" className="border-muted-foreground/40 mx-1 min-w-6 flex-1 border-t border-dashed" />
            <ArrowRightIcon className="text-muted-foreground/70 -ml-2 size-3.5 shrink-0" aria-hidden="true" />
            <span className="flex min-w-0 shrink-0 items-center gap-1.5" data-testid="provider-name">
              <ProviderLogo name={service.provider} />
              <span className="text-item max-w-48 truncate">{service.provider}</span>
            </span>
          </>
        )}
      </div>
      {service.stack.length > 0 && (
        <div className="flex flex-wrap gap-1.5 pl-11" data-testid="stack">
          {service.stack.map((piece, i) => (
            <Badge key={i} variant="secondary" className="font-normal">
              {piece}
            </Badge>
          ))}
        </div>
      )}
      {service.warning && (
        <div className="bg-warn-soft text-warn ml-11 flex items-start gap-2 rounded-md px-3 py-2 text-sm" role="note">
          <TriangleAlertIcon className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          <span className="text-foreground">{service.warning}</span>
        </div>
      )}
      {explains && (
        <Collapsible open={open} onOpenChange={setOpen} className="pl-11">
          <CollapsibleTrigger className="text-muted-foreground hover:text-foreground flex items-center gap-1 rounded-sm text-xs font-medium outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50">
            {open ? "Hide" : "Why this provider"}
            <ChevronDownIcon className={open ? "size-3.5 rotate-180 transition-transform" : "size-3.5 transition-transform"} aria-hidden="true" />
          </CollapsibleTrigger>
          <CollapsibleContent className="text-muted-foreground mt-2 flex flex-col gap-2 text-sm">
            {service.runs && <p className="text-foreground">{service.runs}</p>}
            {service.why && <p>{service.why}</p>}
            {service.alternatives.length > 0 && (
              <div className="flex flex-wrap items-center gap-x-3 gap-y-1.5">
                <span className="eyebrow">Also runs on</span>
                {service.alternatives.map((alt, i) => (
                  <span key={i} className="text-foreground flex items-center gap-1.5 text-xs">
                    <ProviderLogo name={alt} className="size-3.5" />
                    {alt}
                  </span>
                ))}
              </div>
            )}
          </CollapsibleContent>
        </Collapsible>
      )}
    </li>
  );
}

/** The services the agent proposes to deploy, each with the provider it picked. */
export function ProvidersCard({ data, onApprove }: { data: ProvidersData; onApprove?: (prompt: string) => void }) {
  const providers = distinctProviders(data.services);
  return (
    <CardFrame data-testid="providers-card">
      <CardBand>
        <div className="flex items-center justify-between gap-3">
          <span className="eyebrow text-muted-foreground">
            Suggested providers · {counted(data.services.length, "service")}
          </span>
          {providers.length > 0 && (
            <span className="flex items-center gap-1.5" aria-label={`Providers: ${providers.join(", ")}`}>
              {providers.map((p) => (
                <ProviderLogo key={p} name={p} className="size-3.5" />
              ))}
            </span>
          )}
        </div>
        {data.intro && <p className="text-sm">{data.intro}</p>}
      </CardBand>
      <ul className="divide-y">
        {data.services.map((s, i) => (
          <ServiceItem key={i} service={s} index={i} />
        ))}
      </ul>
      {onApprove && (
        <CardFooter>
          <Button size="sm" onClick={() => onApprove(CREATE_PLAN_PROMPT)}>
            Create plan
          </Button>
          <span className="text-muted-foreground text-meta">Or tell the agent to swap one below.</span>
        </CardFooter>
      )}
    </CardFrame>
  );
}
