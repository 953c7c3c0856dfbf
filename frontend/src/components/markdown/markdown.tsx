import * as React from "react";
import type { StreamdownProps } from "streamdown";
import { cn } from "@/lib/utils";

const MarkdownRenderer = React.lazy(() => import("./markdown-renderer"));

/**
 * Markdown for prompts and answers. The renderer loads on first use; until it arrives the text
 * shows as it is, so nothing jumps or disappears.
 */
export function Markdown({ children, className, ...props }: Omit<StreamdownProps, "children"> & { children: string }) {
  return (
    <React.Suspense fallback={<div className={cn("break-words whitespace-pre-wrap", className)}>{children}</div>}>
      <MarkdownRenderer className={className} {...props}>
        {children}
      </MarkdownRenderer>
    </React.Suspense>
  );
}
