import * as React from "react";
import { cn } from "@/lib/utils";

/** One titled block of the page. */
export function Section({
  title,
  description,
  children,
  testId,
}: {
  title: string;
  description: string;
  children: React.ReactNode;
  testId?: string;
}) {
  const id = React.useId();
  return (
    <section aria-labelledby={id} className="space-y-3" data-testid={testId}>
      <header className="space-y-1">
        <h2 id={id} className="text-section">
          {title}
        </h2>
        <p className="text-muted-foreground text-meta text-pretty">{description}</p>
      </header>
      {children}
    </section>
  );
}

/** The bordered card that holds a section's rows. */
export function Panel({ className, ...props }: React.ComponentProps<"div">) {
  return <div className={cn("bg-card text-card-foreground divide-y overflow-hidden rounded-xl border", className)} {...props} />;
}

/** A label and its one-line detail on the left, a control on the right. */
export function Row({
  icon,
  label,
  detail,
  children,
  className,
}: {
  icon?: React.ReactNode;
  label: React.ReactNode;
  detail?: React.ReactNode;
  children?: React.ReactNode;
  className?: string;
}) {
  return (
    <div className={cn("flex items-center gap-3 px-4 py-3.5", className)}>
      {icon}
      <div className="min-w-0 flex-1">
        <div className="text-item">{label}</div>
        {detail && <div className="text-muted-foreground text-meta mt-0.5">{detail}</div>}
      </div>
      {children}
    </div>
  );
}

/** A small square that holds a row's icon or logo. */
export function IconTile({ className, ...props }: React.ComponentProps<"div">) {
  return (
    <div
      className={cn(
        "bg-muted text-muted-foreground flex size-9 shrink-0 items-center justify-center rounded-lg [&_svg:not([class*='size-'])]:size-4",
        className,
      )}
      {...props}
    />
  );
}
