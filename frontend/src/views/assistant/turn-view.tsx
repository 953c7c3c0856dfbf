import * as React from "react";
import type { Step } from "@/agent/records";
import type { Turn } from "@/conversation/turn";
import { Markdown } from "@/components/markdown/markdown";
import { PlanCard } from "./cards/plan-card";
import { ProvidersCard } from "./cards/providers-card";
import { PLAN_TOOL, planData, providersData } from "./cards/card-data";
import { ReasoningBlock } from "./reasoning-block";
import { ToolGroup, type StepHref } from "./tool-group";
import { turnParts, workingLabel } from "./turn-parts";

export interface TurnViewProps {
  turn: Turn;
  /** The turn's run is still going on. */
  streaming: boolean;
  showToolCalls: boolean;
  /** Present only where the cards may be approved: the last turn, idle, not locked. */
  onApprove?: (prompt: string) => void;
  stepHref?: StepHref;
}

function UserMessage({ prompt }: { prompt: string }) {
  return (
    <div className="flex justify-end" data-testid="user-message">
      <div className="bg-secondary text-secondary-foreground max-w-[95%] rounded-2xl rounded-br-md px-4 py-2.5 text-sm leading-relaxed">
        <Markdown>{prompt}</Markdown>
      </div>
    </div>
  );
}

function Card({ step, onApprove }: { step: Step; onApprove?: (prompt: string) => void }) {
  if (step.toolName === PLAN_TOOL) {
    const data = planData(step.input);
    return data ? <PlanCard data={data} onApprove={onApprove} /> : null;
  }
  const data = providersData(step.input);
  return data ? <ProvidersCard data={data} onApprove={onApprove} /> : null;
}

/** One turn: the prompt, then what the agent made of it. Unchanged inputs are not redrawn. */
export const TurnView = React.memo(function TurnView({ turn, streaming, showToolCalls, onApprove, stepHref }: TurnViewProps) {
  const result = turn.result ?? null;
  const { steps, cards, tools } = turnParts(result);
  return (
    <article
      className="flex flex-col gap-4"
      data-testid="turn" data-turn-id={turn.id} data-streaming={streaming || undefined}>
      {!turn.hidden && <UserMessage prompt={turn.prompt} />}
      {streaming && !result?.text && (
        <div className="text-sm" data-testid="working">
          <span className="shimmer-text">{workingLabel(steps.length)}</span>
        </div>
      )}
      {result && (result.reasoning || (showToolCalls && tools.length > 0) || result.text || cards.length > 0) && (
        <div className="flex flex-col gap-4" data-testid="assistant-message">
          {result.reasoning && <ReasoningBlock reasoning={result.reasoning} streaming={streaming} />}
          {showToolCalls && tools.length > 0 && <ToolGroup steps={tools} streaming={streaming} stepHref={stepHref} />}
          {result.text && (
            <div className="text-[0.9375rem] leading-relaxed" data-testid="answer">
              <Markdown streaming={streaming}>{result.text}</Markdown>
            </div>
          )}
          {cards.map((step) => (
            <Card key={step.id} step={step} onApprove={onApprove} />
          ))}
        </div>
      )}
    </article>
  );
});
