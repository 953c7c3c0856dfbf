import { SparklesIcon } from "lucide-react";
import { EmptyState } from "@/components/empty-state";

export default function AssistantView() {
  return (
    <div className="mx-auto flex h-full max-w-3xl flex-col px-6 py-8">
      <EmptyState icon={SparklesIcon} title="How can I help with your servers?" className="flex-1">
        The chat with the agent opens here.
      </EmptyState>
    </div>
  );
}
