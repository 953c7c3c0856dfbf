import * as React from "react";
import { CheckIcon, CopyIcon } from "lucide-react";
import type { HighlightResult } from "streamdown";
import { Button } from "@/components/ui/button";
import { reportError } from "@/lib/notices";
import { clipboardWrite } from "@/lib/shell";
import { cn } from "@/lib/utils";
import { codePlugin, grammarFor, highlightNow } from "./code-highlighter";

const THEMES: [string, string] = ["github-light", "github-dark"];

/** How long the copy button shows its check mark. */
export const COPIED_MS = 2000;

/**
 * The highlighted tokens of some code, or null while the grammar loads (the code then shows
 * plain). A block still streaming is highlighted too, but not kept in the cache.
 */
export function useHighlighted(code: string, language: string, incomplete = false): HighlightResult | null {
  const key = `${language}\u0000${code}`;
  // Once the grammar is loaded the colours come with the first render.
  const now = React.useMemo(
    () => highlightNow({ code, language, themes: THEMES, isIncomplete: incomplete }),
    [code, language, incomplete],
  );
  const [late, setLate] = React.useState<{ key: string; value: HighlightResult } | null>(null);
  React.useEffect(() => {
    if (now) return undefined;
    let live = true;
    const value = codePlugin.highlight({ code, language, themes: THEMES, isIncomplete: incomplete }, (result) => {
      if (live) setLate({ key, value: result });
    });
    if (value) setLate({ key, value });
    return () => {
      live = false;
    };
  }, [now, code, language, incomplete, key]);
  // A result for other code is stale: show the new code plain rather than the old colours.
  return now ?? (late?.key === key ? late.value : null);
}

/** The language shown in a block's header: the fence's, or "text" when it is not highlighted. */
export function languageLabel(language: string): string {
  return grammarFor(language) === null ? "text" : language.trim().toLowerCase();
}

export function CopyButton({ text, className }: { text: string; className?: string }) {
  const [copied, setCopied] = React.useState(false);
  const timer = React.useRef<ReturnType<typeof setTimeout>>(undefined);
  React.useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await clipboardWrite(text);
    } catch (error) {
      reportError("Could not copy the code", error);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <Button
      type="button"
      variant="ghost"
      size="icon-xs"
      className={cn("text-muted-foreground hover:text-foreground", className)}
      aria-label={copied ? "Copied" : "Copy code"}
      title={copied ? "Copied" : "Copy code"}
      data-copied={copied || undefined}
      onClick={() => void copy()}
    >
      {copied ? <CheckIcon className="text-ok size-3.5" /> : <CopyIcon className="size-3.5" />}
    </Button>
  );
}

/** Highlighted lines; light colours by default, the dark theme's from the token's variable. */
function HighlightedLines({ code, result }: { code: string; result: HighlightResult | null }) {
  if (!result) return <>{code}</>;
  return (
    <>
      {result.tokens.map((line, i) => (
        <React.Fragment key={i}>
          {i > 0 && "\n"}
          {line.map((token, j) => (
            <span key={j} style={token.htmlStyle as React.CSSProperties | undefined}>
              {token.content}
            </span>
          ))}
        </React.Fragment>
      ))}
    </>
  );
}

/**
 * A fenced code block: a bordered box whose header names the language and offers a copy
 * button; long lines wrap. Also used for the JSON of tool calls.
 */
export function CodeBlock({
  code,
  language,
  incomplete = false,
  header = true,
  className,
}: {
  code: string;
  language: string;
  incomplete?: boolean;
  /** Without the header the block is a plain highlighted box (tool call details). */
  header?: boolean;
  className?: string;
}) {
  const shown = code.replace(/\n+$/, "");
  const result = useHighlighted(shown, language, incomplete);
  const label = languageLabel(language);
  return (
    <div
      data-slot="code-block"
      data-language={label}
      className={cn("bg-card my-3 overflow-hidden rounded-lg border text-left first:mt-0 last:mb-0", className)}
    >
      {header && (
        <div className="bg-muted/60 flex h-8 items-center justify-between border-b pr-1 pl-3">
          <span className="text-muted-foreground font-mono text-xs lowercase" data-slot="code-language">
            {label}
          </span>
          <CopyButton text={shown} />
        </div>
      )}
      <pre
        className={cn(
          "overflow-x-auto px-3 py-2.5 font-mono text-[0.8125rem] leading-relaxed break-words whitespace-pre-wrap",
          // Shiki's dual themes: the dark colour travels as a variable on every token.
          "dark:[&_span]:text-(--shiki-dark)!",
        )}
      >
        <code>
          <HighlightedLines code={shown} result={result} />
        </code>
      </pre>
    </div>
  );
}
