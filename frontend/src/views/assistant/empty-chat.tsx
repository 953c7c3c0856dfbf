import { ArrowUpRightIcon, SparklesIcon } from "lucide-react";

export const SUGGESTED_PROMPTS = [
  "What's running on my server right now?",
  "Check disk space and tell me what's safe to clear",
  "Why did the last deploy fail?",
] as const;

/** A conversation with no turns: what the agent is for, and a few prompts to start from. */
export function EmptyChat({ onPick }: { onPick: (prompt: string) => void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4 px-2 py-12 text-center" data-testid="empty-chat">
      <div className="bg-primary text-primary-foreground flex size-11 items-center justify-center rounded-full shadow-sm">
        <SparklesIcon className="size-5" />
      </div>
      <div className="flex flex-col gap-1.5">
        <h2 className="text-title text-[1.375rem]">How can I help with your servers?</h2>
        <p className="text-muted-foreground text-meta text-balance">
          Propose a change and the agent plans it first. Reply “go” to run.
        </p>
      </div>
      <div className="mt-2 flex max-w-xl flex-wrap justify-center gap-2">
        {SUGGESTED_PROMPTS.map((prompt) => (
          <button
            key={prompt}
            type="button"
            onClick={() => onPick(prompt)}
            className="bg-card hover:bg-accent hover:text-accent-foreground focus-visible:ring-ring/50 group flex items-center gap-1.5 rounded-full border px-3.5 py-1.5 text-sm shadow-xs transition-colors outline-none focus-visible:ring-[3px]"
          >
            {prompt}
            <ArrowUpRightIcon className="text-muted-foreground group-hover:text-accent-foreground size-3.5" aria-hidden="true" />
          </button>
        ))}
      </div>
    </div>
  );
}
