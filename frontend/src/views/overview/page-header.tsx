import * as React from "react";

/** The page's title and line, with room beside the title and on the right for controls. */
export function PageHeader({
  title,
  description,
  besideTitle,
  actions,
}: {
  title: string;
  description: React.ReactNode;
  besideTitle?: React.ReactNode;
  actions?: React.ReactNode;
}) {
  return (
    <header className="mb-8 flex items-start gap-4">
      <div className="min-w-0 flex-1 space-y-1.5">
        <div className="flex items-center gap-2">
          <h2 className="text-title">{title}</h2>
          {besideTitle}
        </div>
        <p className="text-muted-foreground text-meta text-pretty" data-testid="overview-summary">
          {description}
        </p>
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2 pt-1">{actions}</div>}
    </header>
  );
}
