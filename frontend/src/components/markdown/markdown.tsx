import * as React from "react";
import { cn } from "@/lib/utils";
import type { MarkdownRendererProps } from "./markdown-renderer";

const loadRenderer = () => import("./markdown-renderer");
const MarkdownRenderer = React.lazy(loadRenderer);

/**
 * Readies the renderer for the first streaming answer: loads it, and warms it up in idle moments.
 */
export function warmUpMarkdown(): void {
  loadRenderer().then(
    (m) => m.warmUp(),
    () => undefined, // the renderer's own load reports it when an answer needs it
  );
}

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
