import * as React from "react";
import { agentRunStore } from "@/agent/run-store";
import { transcriptStore } from "@/conversation/transcript-store";
import type { SessionMeta } from "@/lib/records";
import { Sessions, SESSIONS_CHANGED } from "@/lib/services";

/** The saved conversations, reloaded whenever one is saved. */
export function useChatList() {
  const [chats, setChats] = React.useState<readonly SessionMeta[]>([]);
  // Until the first answer, "Nothing saved yet." would be a guess.
  const [loaded, setLoaded] = React.useState(false);
  const latest = React.useRef(0);

  const load = React.useCallback(async () => {
    const seq = ++latest.current;
    let list: readonly SessionMeta[];
    try {
      list = (await Sessions.List()) ?? [];
    } catch {
      list = [];
    }
    // A slow earlier load must not overwrite a newer one.
    if (seq !== latest.current) return;
    setChats(Array.isArray(list) ? list : []);
    setLoaded(true);
  }, []);

  React.useEffect(() => {
    void load();
    const reload = () => void load();
    window.addEventListener(SESSIONS_CHANGED, reload);
    return () => window.removeEventListener(SESSIONS_CHANGED, reload);
  }, [load]);

  const remove = React.useCallback(async (id: string) => {
    // A run in this chat is stopped, and its last save must not bring the chat back.
    transcriptStore.forget(id);
    agentRunStore.stop(id);
    await Sessions.Delete(id);
    latest.current++; // a load in flight predates the delete
    setChats((list) => list.filter((c) => c.id !== id));
  }, []);

  return { chats, loaded, remove };
}
