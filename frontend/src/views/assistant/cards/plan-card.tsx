import * as React from "react";
import { CheckIcon } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { reportError } from "@/lib/notices";
import { Tool } from "@/lib/services";
import { CardBand, CardFooter, CardFrame } from "./card-frame";
import { impactOf, type PlanData } from "./card-data";

export const GO_AHEAD_PROMPT = "Go ahead — run this plan as it stands.";

/** The agent's deployment plan, step by step, each with how much it changes. */
export function PlanCard({ data, onApprove }: { data: PlanData; onApprove?: (prompt: string) => void }) {
  const [approving, setApproving] = React.useState(false);
  const approve = async () => {
    if (!onApprove) return;
    setApproving(true);
    try {
      // The next turn's commands run without asking; only then is the turn started.
      await Tool.ApproveNextTurn();
    } catch (error) {
      reportError("Something went wrong", error);
      return;
    } finally {
      setApproving(false);
    }
    onApprove(GO_AHEAD_PROMPT);
  };
  return (
    <CardFrame data-testid="plan-card">
      <CardBand>
        <span className="eyebrow text-muted-foreground">Deployment plan</span>
        {data.summary && <p className="text-sm">{data.summary}</p>}
      </CardBand>
      <ol className="flex flex-col px-4 py-3">
        {data.steps.map((step, i) => {
          const impact = impactOf(step.impact);
          const last = i === data.steps.length - 1;
          return (
            <li key={i} data-testid="plan-step" className="relative flex gap-3 pb-4 last:pb-1">
              {!last && <span aria-hidden="true" className="bg-border absolute top-7 bottom-0 left-3 w-px" />}
              <span className="bg-background text-muted-foreground relative flex size-6 shrink-0 items-center justify-center rounded-full border text-xs font-semibold tabular-nums">
                {i + 1}
              </span>
              <div className="flex min-w-0 flex-1 flex-col gap-1 pt-0.5">
                <div className="flex flex-wrap items-center gap-1.5">
                  <span className="text-sm font-semibold">{step.title}</span>
                  {step.service && (
                    <Badge variant="outline" className="font-mono font-normal">
                      {step.service}
                    </Badge>
                  )}
                  <Badge variant={impact.variant} data-impact={impact.variant}>
                    {impact.label}
                  </Badge>
                </div>
                {step.detail && <p className="text-muted-foreground text-sm break-words">{step.detail}</p>}
              </div>
            </li>
          );
        })}
      </ol>
      {onApprove && (
        <CardFooter>
          <Button size="sm" onClick={() => void approve()} disabled={approving}>
            <CheckIcon />
            Go ahead
          </Button>
          <span className="text-muted-foreground text-meta">Or tell the agent what to change below.</span>
        </CardFooter>
      )}
    </CardFrame>
  );
}
