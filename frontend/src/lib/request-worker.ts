// Sends the page's large requests, so copying their bodies out costs this thread, not the page's.
import type { WorkerReply, WorkerRequest } from "./offthread-fetch";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null;
  postMessage(reply: WorkerReply): void;
};

scope.onmessage = async ({ data: { id, url, init } }) => {
  try {
    const response = await fetch(url, init);
    scope.postMessage({ id, status: response.status, text: await response.text() });
  } catch (error) {
    scope.postMessage({ id, failed: error instanceof Error ? error.message : String(error) });
  }
};
