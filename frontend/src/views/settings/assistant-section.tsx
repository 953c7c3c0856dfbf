import * as React from "react";
import { Switch } from "@/components/ui/switch";
import { loadSettings, saveSettings } from "@/lib/settings";
import { Panel, Row, Section } from "./section";

export function AssistantSection() {
  const [showToolCalls, setShowToolCalls] = React.useState(true);

  React.useEffect(() => {
    let live = true;
    loadSettings().then(
      (s) => live && setShowToolCalls(s.showToolCalls),
      () => {}, // the switch keeps its default
    );
    return () => {
      live = false;
    };
  }, []);

  const flip = (next: boolean) => {
    setShowToolCalls(next);
    saveSettings({ showToolCalls: next }).catch(() => {});
  };

  return (
    <Section title="Assistant" description="How much of the agent's work the Assistant shows you.">
      <Panel>
        <Row label="Tool calls" detail="Show the per-turn panel of tool calls the agent runs.">
          <Switch checked={showToolCalls} onCheckedChange={flip} aria-label="Tool calls" />
        </Row>
      </Panel>
    </Section>
  );
}
