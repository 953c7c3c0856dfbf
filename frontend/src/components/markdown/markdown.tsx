import * as React from "react";
import { cn } from "@/lib/utils";
import type { MarkdownRendererProps } from "./markdown-renderer";

const MarkdownRenderer = React.lazy(() => import("./markdown-renderer"));

/**
 * Markdown for prompts and answers. The renderer loads on first use; until it arrives the text
 * shows as it is, so nothing jumps or disappears.
 */
export function Markdown({ children, className, ...props }: MarkdownRendererProps) {
  return (
    <React.Suspense fallback={<div className={cn("break-words whitespace-pre-wrap", className)}>{children}</div>}>
      <MarkdownRenderer className={className} {...props}>
        {children}
      </MarkdownRenderer>
    </React.Suspense>
  );
}
