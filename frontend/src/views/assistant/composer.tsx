import * as React from "react";
import { CornerDownLeftIcon, InfoIcon, SquareIcon } from "lucide-react";
import { BrandLogo } from "@/components/brand-logo";
import { StageBadge } from "@/components/stage-badge";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { experimentalWarning, providerById } from "@/lib/providers";
import { cn } from "@/lib/utils";

export const PLACEHOLDER = "Ask the agent to inspect or change a server…";

export interface ComposerHandle {
  /** Replaces the text without sending it. */
  fill(text: string): void;
}

export interface ComposerProps {
  /** The provider chosen in the settings; absent until they are read. */
  provider?: string;
  /** The provider a conversation that can no longer be continued was started with. */
  lockedTo?: string;
  isLoading: boolean;
  onSubmit(text: string): void;
  onStop(): void;
  ref?: React.Ref<ComposerHandle>;
}

const labelOf = (id: string) => providerById(id)?.label ?? id;

/** Input-method composition (a Japanese or Chinese candidate being picked) owns Enter. */
function composing(e: React.KeyboardEvent): boolean {
  return e.nativeEvent.isComposing || e.keyCode === 229;
}

function ProviderFooter({ provider }: { provider: string }) {
  const p = providerById(provider);
  if (!p) return null;
  return (
    <span className="text-muted-foreground flex min-w-0 items-center gap-1.5 text-xs" data-testid="composer-provider">
      <BrandLogo logo={p.logo} invertInDark={p.invertInDark} className="size-3.5" />
      <span className="truncate">{p.label}</span>
      {p.stage && <StageBadge stage={p.stage} reason={p.stage === "experimental" ? experimentalWarning(p.label) : undefined} />}
    </span>
  );
}

/** Where the user writes: Enter sends, Shift+Enter breaks the line, Stop ends a running turn. */
export function Composer({ provider, lockedTo, isLoading, onSubmit, onStop, ref }: ComposerProps) {
  const [text, setText] = React.useState("");
  const field = React.useRef<HTMLTextAreaElement>(null);
  const locked = lockedTo !== undefined;
  const blank = text.trim() === "";
  const canSend = !isLoading && !locked && !blank;

  React.useImperativeHandle(ref, () => ({
    fill(value: string) {
      setText(value);
      field.current?.focus();
    },
  }));

  const send = () => {
    if (!canSend) return;
    const prompt = text.trim();
    setText("");
    onSubmit(prompt);
  };

  // Text only: files pasted or dropped are not taken into the prompt.
  const refuseFiles = (e: React.DragEvent | React.ClipboardEvent) => {
    const data = "clipboardData" in e ? e.clipboardData : e.dataTransfer;
    if (data && Array.from(data.types).includes("Files") && !data.getData("text/plain")) e.preventDefault();
  };

  return (
    <div className="flex flex-col gap-2">
      {locked && (
        <Alert data-testid="lock-alert">
          <InfoIcon />
          <AlertDescription>
            This chat was started with {labelOf(lockedTo)}. Switch back to it in Settings to continue.
          </AlertDescription>
        </Alert>
      )}
      <form
        className={cn(
          "bg-card focus-within:border-ring focus-within:ring-ring/30 rounded-2xl border shadow-xs transition-[border-color,box-shadow] focus-within:ring-[3px]",
          (isLoading || locked) && "bg-muted/40",
        )}
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <textarea
          ref={field}
          data-testid="composer-input"
          aria-label="Message"
          rows={1}
          value={text}
          disabled={isLoading || locked}
          placeholder={locked ? `Continue this chat with ${labelOf(lockedTo)}` : PLACEHOLDER}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey || composing(e)) return;
            e.preventDefault();
            send();
          }}
          onPaste={refuseFiles}
          onDrop={refuseFiles}
          className="placeholder:text-muted-foreground field-sizing-content block max-h-48 min-h-14 w-full resize-none overflow-y-auto bg-transparent px-4 pt-3.5 pb-1 text-[0.9375rem] leading-relaxed outline-none disabled:cursor-not-allowed"
        />
        <div className="flex items-center justify-between gap-3 px-3 pb-2.5">
          <div className="min-w-0">{provider && <ProviderFooter provider={provider} />}</div>
          {isLoading ? (
            <Button type="button" size="icon-sm" variant="secondary" className="rounded-full" aria-label="Stop" title="Stop" onClick={onStop}>
              <SquareIcon className="size-3 fill-current" />
            </Button>
          ) : (
            <Button
              type="submit"
              size="icon-sm"
              className="disabled:bg-muted disabled:text-muted-foreground rounded-full disabled:opacity-100" aria-label="Submit" title="Send" disabled={blank || locked}>
              <CornerDownLeftIcon />
            </Button>
          )}
        </div>
      </form>
      <p className="text-muted-foreground text-center text-xs">Enter to send, Shift + Enter for a new line</p>
    </div>
  );
}
