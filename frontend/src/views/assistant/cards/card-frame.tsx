import * as React from "react";
import { BrandLogo } from "@/components/brand-logo";
import { letterLogo, logoForProviderName } from "@/lib/logos";
import { cn } from "@/lib/utils";

/** A card in the transcript: a tinted header band, a body, and an optional footer. */
export function CardFrame({ className, ...props }: React.ComponentProps<"section">) {
  return <section className={cn("bg-card overflow-hidden rounded-xl border shadow-xs", className)} {...props} />;
}

export function CardBand({ className, ...props }: React.ComponentProps<"header">) {
  return <header className={cn("bg-muted/50 flex flex-col gap-1.5 border-b px-4 py-3", className)} {...props} />;
}

export function CardFooter({ className, ...props }: React.ComponentProps<"footer">) {
  return <footer className={cn("bg-muted/30 flex flex-wrap items-center gap-x-3 gap-y-2 border-t px-4 py-3", className)} {...props} />;
}

/** The logo of a provider the agent named; a letter tile when none is known. */
export function ProviderLogo({ name, className }: { name: string; className?: string }) {
  return <BrandLogo logo={logoForProviderName(name) ?? letterLogo(name)} className={className} />;
}
