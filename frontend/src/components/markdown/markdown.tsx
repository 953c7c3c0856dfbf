import * as React from "react";
import { cn } from "@/lib/utils";
import type { MarkdownRendererProps } from "./markdown-renderer";
import { usePacedText } from "./paced-text";

const MarkdownRenderer = React.lazy(() => import("./markdown-renderer"));

/**
 * Markdown for prompts and answers. The renderer loads on first use; until it arrives the text
 * shows as it is, so nothing jumps or disappears.
 */
export function Markdown({ children, className, streaming = false, ...props }: MarkdownRendererProps) {
  // A streaming answer is drawn a few blocks per task, so no delivery holds the page up.
  const paced = usePacedText(children, streaming);
  return (
    <React.Suspense fallback={<div className={cn("break-words whitespace-pre-wrap", className)}>{paced.text}</div>}>
      <MarkdownRenderer className={className} streaming={streaming || paced.catchingUp} {...props}>
        {paced.text}
      </MarkdownRenderer>
    </React.Suspense>
  );
}
