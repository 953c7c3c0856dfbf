import * as React from "react";

/**
 * Runs a prompt handed over in the address (`prompt`, with `hidden` and `name`) once: the same
 * prompt arriving again while the view is open is not run twice.
 */
export function useHandedOverPrompt(
  params: URLSearchParams,
  run: (prompt: string, hidden: boolean, title?: string) => unknown,
): void {
  const lastTaken = React.useRef<string | null>(null);
  React.useEffect(() => {
    const prompt = params.get("prompt");
    if (!prompt || prompt === lastTaken.current) return;
    lastTaken.current = prompt;
    void run(prompt, params.get("hidden") === "1", params.get("name") ?? undefined);
  }, [params, run]);
}
