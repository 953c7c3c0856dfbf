import * as React from "react";
import { warmUpMarkdown } from "@/components/markdown/markdown";
import { useConversation } from "@/conversation/use-conversation";
import { Composer, type ComposerHandle } from "./composer";
import { EmptyChat } from "./empty-chat";
import { TurnView } from "./turn-view";
import type { StepHref } from "./tool-group";
import { useAssistantSettings } from "./use-assistant-settings";
import { useHandedOverPrompt } from "./use-handed-over-prompt";
import { useStickToBottom } from "./use-stick-to-bottom";

/**
 * Turns out of sight cost no style, layout or paint: the browser skips them in groups of this
 * many. It works out where every skippable element is in each frame that moves the page; with
 * one per turn, a long chat made every frame of a streaming answer milliseconds dearer.
 */
export const TURN_GROUP = 20;
// A group's size before it was ever drawn: about 480 px a turn. The clip margin keeps focus rings
// at its edges whole.
const turnGroup = "space-y-6 [contain-intrinsic-size:auto_9600px] [content-visibility:auto] [overflow-clip-margin:4px]";

/**
 * The chat. Everything shown comes from the conversation's turns; the view starts turns and
 * stops them but never runs an engine itself.
 */
export default function AssistantView({ stepHref }: { stepHref?: StepHref } = {}) {
  const { turns, isLoading, run, runHandedOver, stop, params, chatProvider } = useConversation();
  const { showToolCalls, provider } = useAssistantSettings();
  const composer = React.useRef<ComposerHandle>(null);
  const { scrollRef, contentRef, onScroll, onWheel, onKeyDown } = useStickToBottom<HTMLDivElement>(turns);

  useHandedOverPrompt(params, runHandedOver);
  React.useEffect(warmUpMarkdown, []);

  const lockedTo = turns.length > 0 && provider !== undefined && chatProvider !== provider ? chatProvider : undefined;
  const canApprove = !isLoading && lockedTo === undefined;
  const approve = React.useCallback((prompt: string) => void run(prompt), [run]);
  const submit = React.useCallback((prompt: string) => void run(prompt), [run]);

  return (
    <div className="flex h-full flex-col" data-testid="assistant">
      <div
        ref={scrollRef}
        onScroll={onScroll}
        onWheel={onWheel}
        onKeyDown={onKeyDown}
        className="min-h-0 flex-1 overflow-y-auto will-change-scroll"
        data-testid="transcript-scroller"
      >
        <div ref={contentRef} className="mx-auto flex min-h-full w-full max-w-3xl flex-col px-6 pt-8 pb-6">
          {turns.length === 0 ? (
            <EmptyChat onPick={(prompt) => composer.current?.fill(prompt)} />
          ) : (
            // Block layout, not a flex column: growth of the last turn then lays out that turn
            // alone, where a flex column would run its algorithm over every turn each frame.
            <div className="space-y-6" data-testid="transcript">
              {/* Groups never change: turn i is always in group i / TURN_GROUP, so a new turn
                  restyles no turn before it. */}
              {Array.from({ length: Math.ceil(turns.length / TURN_GROUP) }, (_, g) => (
                <div key={g} className={turnGroup}>
                  {turns.slice(g * TURN_GROUP, (g + 1) * TURN_GROUP).map((turn, j) => {
                    const last = g * TURN_GROUP + j === turns.length - 1;
                    return (
                      <TurnView
                        key={turn.id}
                        turn={turn}
                        streaming={last && isLoading}
                        showToolCalls={showToolCalls}
                        onApprove={last && canApprove ? approve : undefined}
                        stepHref={stepHref}
                      />
                    );
                  })}
                </div>
              ))}
            </div>
          )}
        </div>
      </div>
      <div className="mx-auto w-full max-w-3xl shrink-0 px-6 pb-4">
        <Composer ref={composer} provider={provider} lockedTo={lockedTo} isLoading={isLoading} onSubmit={submit} onStop={stop} />
      </div>
    </div>
  );
}
