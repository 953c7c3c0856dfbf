import type { LucideIcon } from "lucide-react";
import { cn } from "@/lib/utils";

/** A centred icon, heading and line for a page or list with nothing to show. */
export function EmptyState({
  icon: Icon,
  title,
  children,
  className,
}: {
  icon: LucideIcon;
  title: string;
  children?: React.ReactNode;
  className?: string;
}) {
  return (
    <div className={cn("flex flex-col items-center justify-center gap-3 px-6 py-16 text-center", className)}>
      <div className="bg-primary/10 text-primary flex size-11 items-center justify-center rounded-full">
        <Icon className="size-5" />
      </div>
      <h2 className="text-section">{title}</h2>
      {children && <p className="text-muted-foreground text-meta max-w-sm text-balance">{children}</p>}
    </div>
  );
}
