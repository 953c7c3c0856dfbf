import * as React from "react";
import { Dialog as DialogPrimitive } from "radix-ui";
import { cn } from "@/lib/utils";

/** The dimmed backdrop and centred card both prompts sit on; `layer` keeps the secret on top. */
export function PromptCard({
  layer,
  className,
  children,
  ...props
}: React.ComponentProps<typeof DialogPrimitive.Content> & { layer: "question" | "secret" }) {
  const z = layer === "secret" ? "z-[60]" : "z-50";
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className={cn("animate-in fade-in-0 fixed inset-0 bg-black/60", z)} />
      <DialogPrimitive.Content
        className={cn(
          "bg-card text-card-foreground animate-in fade-in-0 zoom-in-95 fixed top-1/2 left-1/2 flex max-h-[calc(100%-2rem)] w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-xl border p-5 shadow-2xl outline-none",
          z,
          className,
        )}
        {...props}
      >
        {children}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

/** Text the agent wrote, shown verbatim: monospace, scrolling, broken anywhere. */
export function CodeBox({ className, ...props }: React.ComponentProps<"pre">) {
  return (
    <pre
      className={cn(
        "bg-muted text-foreground overflow-auto rounded-md border px-3 py-2.5 font-mono text-xs leading-relaxed break-all whitespace-pre-wrap",
        className,
      )}
      {...props}
    />
  );
}
