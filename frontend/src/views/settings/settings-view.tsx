import { AppearanceSection } from "./appearance-section";
import { AssistantSection } from "./assistant-section";
import { ConnectorsSection } from "./connectors-section";
import { ProviderSection } from "./provider-section";
import { ServersSection } from "./servers-section";
import { TroubleshootingSection } from "./troubleshooting-section";

export default function SettingsView() {
  return (
    <div className="mx-auto w-full max-w-[680px] px-6 pt-8 pb-16" data-testid="settings-view">
      <header className="mb-8 space-y-1.5">
        <h2 className="text-title">Settings</h2>
        <p className="text-muted-foreground text-meta">Your servers, AI provider, and how Korvane talks to you.</p>
      </header>
      <div className="space-y-10">
        <AppearanceSection />
        <AssistantSection />
        <ProviderSection />
        <ServersSection />
        <ConnectorsSection />
        <TroubleshootingSection />
      </div>
    </div>
  );
}
