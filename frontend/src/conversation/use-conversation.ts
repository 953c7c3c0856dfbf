// The Assistant view's handle on its conversation: follows the address, and re-renders when the
// conversation's turns or running state change.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useSearchParams } from "react-router-dom";
import { agentRunStore } from "@/agent/run-store";
import { reportError } from "@/lib/notices";
import { ConversationController } from "./controller";
import { NEW_CONVERSATION, transcriptStore } from "./transcript-store";
import type { Turn } from "./turn";

export interface ConversationHandle {
  turns: readonly Turn[];
  /** A run of this conversation is going on. */
  isLoading: boolean;
  run(prompt: string, hidden?: boolean, title?: string): Promise<void>;
  /** For a prompt handed over in the address: always runs in a new conversation. */
  runHandedOver(prompt: string, hidden?: boolean, title?: string): Promise<void>;
  stop(): void;
  /** The address's query: `prompt`, `hidden` and `name` are the view's to read. */
  params: URLSearchParams;
  /** The provider of the first turn. */
  chatProvider: string | undefined;
  /** The current conversation's id; null before its first turn. */
  conversationId: string | null;
}

export function useConversation(): ConversationHandle {
  const [params, setParams] = useSearchParams();
  const session = params.get("session");
  const latest = useRef({ session, setParams });
  latest.current = { session, setParams };

  const [controller] = useState(
    () =>
      new ConversationController({
        session: () => latest.current.session,
        replaceSession: (id) => latest.current.setParams(new URLSearchParams({ session: id }), { replace: true }),
      }),
  );
  const { currentId } = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const transcripts = useSyncExternalStore(transcriptStore.subscribe, transcriptStore.getSnapshot);
  const key = currentId ?? NEW_CONVERSATION;
  const isLoading = useSyncExternalStore(agentRunStore.subscribe, () => agentRunStore.isRunning(key));

  useEffect(() => {
    controller.choose(session).catch((error) => reportError("Something went wrong", error));
  }, [controller, session, currentId]);

  const turns = transcripts.get(key) ?? transcriptStore.turnsOf(key);
  return {
    turns,
    isLoading,
    run: controller.run,
    runHandedOver: controller.runHandedOver,
    stop: controller.stop,
    params,
    chatProvider: turns[0]?.provider,
    conversationId: currentId,
  };
}
