import * as React from "react";
import { Dialog as DialogPrimitive } from "radix-ui";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { notifyUser } from "@/lib/notices";
import { askStore } from "./ask-store";
import { CodeBox, PromptCard } from "./prompt-card";
import { secretStore } from "./secret-store";

/** "2 more questions waiting" for the entries behind the one shown; null when none. */
export function moreQuestionsLine(pendingCount: number): string | null {
  const more = pendingCount - 1;
  if (more < 1) return null;
  return `${more} more question${more > 1 ? "s" : ""} waiting`;
}

/**
 * The agent's questions and approvals, one at a time above every view. It cannot be dismissed:
 * the only way out is an answer.
 */
export function QuestionPrompt() {
  const pending = React.useSyncExternalStore(askStore.subscribe, askStore.getSnapshot);
  const secretShown = React.useSyncExternalStore(secretStore.subscribe, secretStore.getSnapshot) !== null;
  // The secret dialog lies above this one. A question that arrives while it is open waits until
  // it closes: opening now would take the keyboard focus away from the secret field.
  const showing = React.useRef(false);
  const hold = secretShown && !showing.current;
  const entry = hold ? undefined : pending[0];
  React.useEffect(() => {
    showing.current = entry !== undefined;
  });
  const [text, setText] = React.useState("");
  const inputRef = React.useRef<HTMLInputElement>(null);

  React.useEffect(() => {
    void askStore.init();
  }, []);

  const entryId = entry?.id;
  React.useEffect(() => {
    if (!entry) return;
    setText("");
    inputRef.current?.focus();
    void notifyUser(entry.header || "The agent has a question", entry.question);
    // Only a different question resets the field and notifies.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entryId]);

  if (!entry) return null;

  const send = (answer: string) => {
    const trimmed = answer.trim();
    if (!trimmed) return;
    setText("");
    // A failed delivery is reported by the page's error handler; the question is gone either way.
    void askStore.answer(entry.id, trimmed);
  };

  const options = entry.options ?? [];
  const more = moreQuestionsLine(pending.length);

  return (
    <DialogPrimitive.Root open>
      <PromptCard
        layer="question"
        data-testid="question-prompt"
        aria-describedby={undefined}
        onEscapeKeyDown={(e) => e.preventDefault()}
        onPointerDownOutside={(e) => e.preventDefault()}
        onInteractOutside={(e) => e.preventDefault()}
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          inputRef.current?.focus();
        }}
        className="max-w-[460px]"
      >
        <div className="flex flex-col items-start gap-2.5">
          {entry.header && (
            <span
              data-testid="question-header"
              className="bg-primary/10 text-primary eyebrow max-w-full truncate rounded-full px-2.5 py-0.5"
            >
              {entry.header}
            </span>
          )}
          <DialogPrimitive.Title className="text-[0.9375rem] leading-relaxed font-medium break-words whitespace-pre-wrap">
            {entry.question}
          </DialogPrimitive.Title>
        </div>

        {entry.command && (
          <CodeBox data-testid="question-command" className="max-h-48">
            {entry.command}
          </CodeBox>
        )}

        {options.length > 0 && (
          <div className="flex flex-col gap-2" role="group" aria-label="Choices">
            {options.map((option, i) => (
              <Button
                key={`${i}:${option}`}
                variant="outline"
                className="h-auto w-full justify-start py-2 text-left leading-snug whitespace-normal"
                onClick={() => send(option)}
              >
                {option}
              </Button>
            ))}
          </div>
        )}

        <form
          className="flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            send(text);
          }}
        >
          <Input
            ref={inputRef}
            value={text}
            onChange={(e) => setText(e.target.value)}
            placeholder={options.length > 0 ? "Or answer in your own words…" : "Your answer…"}
            aria-label="Your answer"
            autoComplete="off"
          />
          <Button type="submit" disabled={text.trim() === ""}>
            Send
          </Button>
        </form>

        {more && (
          <p data-testid="question-more" className="text-muted-foreground text-meta -mt-1">
            {more}
          </p>
        )}
      </PromptCard>
    </DialogPrimitive.Root>
  );
}
