import * as React from "react";
import { ConfirmDialog } from "@/components/confirm-dialog";
import { Accordion } from "@/components/ui/accordion";
import { experimentalWarning, providerTable, type Provider } from "@/lib/providers";
import type { HarnessId } from "@/lib/records";
import { HarnessRow } from "./harness-row";
import { OpenRouterRow } from "./openrouter-row";
import { Panel, Section } from "./section";
import { useProviderChoice } from "./use-provider-choice";

export function ProviderSection() {
  const { selected, select, confirming, confirm, dismiss } = useProviderChoice();
  const [open, setOpen] = React.useState("");
  const toggle = (id: string) => setOpen((current) => (current === id ? "" : id));
  // The dialog keeps its words while it fades out.
  const shown = React.useRef<Provider | null>(null);
  if (confirming) shown.current = confirming;

  return (
    <Section
      title="AI provider"
      description="Used by the Assistant to call models. Stored in your OS keychain, never on disk in plain text."
    >
      <Panel className="divide-y-0">
        <Accordion type="single" collapsible value={open} onValueChange={setOpen}>
          {providerTable.map((provider) => {
            const common = {
              selected: selected === provider.id,
              expanded: open === provider.id,
              onSelect: () => void select(provider.id),
              onToggle: () => toggle(provider.id),
            };
            return provider.id === "openrouter" ? (
              <OpenRouterRow key={provider.id} provider={provider} {...common} />
            ) : (
              <HarnessRow key={provider.id} provider={provider as Provider & { id: HarnessId }} {...common} />
            );
          })}
        </Accordion>
      </Panel>
      <ConfirmDialog
        open={confirming !== null}
        onOpenChange={(next) => !next && dismiss()}
        title={shown.current ? `Use ${shown.current.label}? It's experimental.` : ""}
        description={shown.current ? experimentalWarning(shown.current.label) : ""}
        confirmLabel="I understand, use it"
        cancelLabel="Cancel"
        onConfirm={confirm}
      />
    </Section>
  );
}
