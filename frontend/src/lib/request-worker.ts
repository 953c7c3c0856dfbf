// Encodes and sends the page's large calls, so that work costs this thread, not the page's.
import { jsonPost, type WorkerReply, type WorkerRequest } from "./offthread-post";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null;
  postMessage(reply: WorkerReply): void;
};

scope.onmessage = async ({ data: { id, url, value } }) => {
  try {
    const response = await fetch(url, jsonPost(value));
    scope.postMessage({ id, status: response.status, text: await response.text() });
  } catch (error) {
    scope.postMessage({ id, failed: error instanceof Error ? error.message : String(error) });
  }
};
