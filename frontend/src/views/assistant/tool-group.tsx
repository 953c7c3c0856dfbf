import * as React from "react";
import { CheckIcon, ChevronDownIcon, ExternalLinkIcon, MinusIcon, WrenchIcon, XIcon } from "lucide-react";
import type { Step, StepState } from "@/agent/records";
import { CodeBlock } from "@/components/markdown/code-block";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { counted, listedSteps, outputView, prettyJson } from "./turn-parts";

/** Where a step's own record lives elsewhere in the interface (the activity view, say). */
export type StepHref = (step: Step) => string | undefined;

const states: Record<StepState, { tooltip: string; mark: React.ReactNode }> = {
  "input-available": {
    tooltip: "Running",
    mark: <MinusIcon className="text-muted-foreground size-3.5 animate-pulse" />,
  },
  "output-available": { tooltip: "Completed", mark: <CheckIcon className="text-ok size-3.5" /> },
  "output-error": { tooltip: "Error", mark: <XIcon className="text-destructive size-3.5" /> },
};

function StateMark({ state }: { state: StepState }) {
  const s = states[state] ?? states["input-available"];
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span
          role="img"
          aria-label={s.tooltip}
          data-state-mark={state}
          className="flex size-5 shrink-0 items-center justify-center"
        >
          {s.mark}
        </span>
      </TooltipTrigger>
      <TooltipContent>{s.tooltip}</TooltipContent>
    </Tooltip>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <div className="eyebrow text-muted-foreground">{title}</div>
      {children}
    </div>
  );
}

/** One tool call: a row that opens onto its parameters and its result or error. */
export const ToolStep = React.memo(function ToolStep({ step, href }: { step: Step; href?: string }) {
  const output = outputView(step.output);
  const failed = step.errorText !== undefined;
  return (
    <Collapsible data-testid="tool-step" data-tool={step.toolName} data-state={step.state} className="group/step">
      <div className="flex items-center gap-1">
        <CollapsibleTrigger className="hover:bg-accent/60 focus-visible:ring-ring/50 flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm outline-none focus-visible:ring-[3px]">
          <WrenchIcon className="text-muted-foreground size-3.5 shrink-0" aria-hidden="true" />
          <span className="truncate font-mono text-[0.8125rem]">{step.toolName}</span>
          <ChevronDownIcon
            className="text-muted-foreground size-3.5 shrink-0 transition-transform group-data-[state=closed]/step:-rotate-90"
            aria-hidden="true"
          />
          <span className="flex-1" />
          <StateMark state={step.state} />
        </CollapsibleTrigger>
        {href && (
          <a
            href={href}
            data-testid="tool-step-link"
            aria-label={`Open ${step.toolName} in the activity record`}
            title="Open in the activity record"
            className="text-muted-foreground hover:text-foreground hover:bg-accent/60 flex size-7 shrink-0 items-center justify-center rounded-md"
          >
            <ExternalLinkIcon className="size-3.5" />
          </a>
        )}
      </div>
      <CollapsibleContent className="flex flex-col gap-3 px-2 pt-1 pb-3 pl-7.5">
        <Section title="Parameters">
          <CodeBlock code={prettyJson(step.input ?? {})} language="json" header={false} className="my-0" />
        </Section>
        {(output || failed) && (
          <Section title={failed ? "Error" : "Result"}>
            {failed && <p className="text-destructive text-sm break-words whitespace-pre-wrap">{step.errorText}</p>}
            {output?.kind === "code" && <CodeBlock code={output.code} language="json" header={false} className="my-0 max-h-80 overflow-y-auto" />}
            {output?.kind === "plain" && <p className="text-sm break-words whitespace-pre-wrap">{output.text}</p>}
          </Section>
        )}
      </CollapsibleContent>
    </Collapsible>
  );
});

/**
 * The turn's tool calls, open by default. While the turn streams only the latest few are
 * listed; the heading always counts them all.
 */
export function ToolGroup({ steps, streaming, stepHref }: { steps: readonly Step[]; streaming: boolean; stepHref?: StepHref }) {
  const listed = listedSteps(steps, streaming);
  return (
    <Collapsible defaultOpen data-testid="tool-group" className="group/tools bg-card rounded-lg border">
      <CollapsibleTrigger className="text-muted-foreground hover:text-foreground focus-visible:ring-ring/50 flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm outline-none focus-visible:ring-[3px]">
        <span data-testid="tool-group-heading" className="font-medium">
          Ran {counted(steps.length, "tool call")} through Korvane
        </span>
        <ChevronDownIcon
          className="ml-auto size-4 transition-transform group-data-[state=closed]/tools:-rotate-90"
          aria-hidden="true"
        />
      </CollapsibleTrigger>
      <CollapsibleContent className="border-t px-1 py-1">
        {listed.map((step) => (
          <ToolStep key={step.id} step={step} href={stepHref?.(step)} />
        ))}
      </CollapsibleContent>
    </Collapsible>
  );
}

