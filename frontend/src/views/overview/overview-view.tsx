import { LayoutGridIcon } from "lucide-react";
import { EmptyState } from "@/components/empty-state";

export default function OverviewView() {
  return (
    <div className="mx-auto flex h-full max-w-3xl flex-col px-6 py-8">
      <h2 className="text-title">Your servers and apps</h2>
      <EmptyState icon={LayoutGridIcon} title="No snapshot yet" className="flex-1">
        The agent's snapshot of your hosts and apps will appear here.
      </EmptyState>
    </div>
  );
}
