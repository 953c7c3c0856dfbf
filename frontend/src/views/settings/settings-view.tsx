import { SlidersHorizontalIcon } from "lucide-react";
import { EmptyState } from "@/components/empty-state";

export default function SettingsView() {
  return (
    <div className="mx-auto flex h-full max-w-[680px] flex-col px-6 py-8">
      <h2 className="text-title">Settings</h2>
      <p className="text-muted-foreground text-meta mt-1">Your servers, AI provider, and how Korvane talks to you.</p>
      <EmptyState icon={SlidersHorizontalIcon} title="Settings" className="flex-1">
        Themes, the AI provider, servers and connectors are set here.
      </EmptyState>
    </div>
  );
}
