// Kept apart from the class helpers so the agent's worker can use it without them.

/** The text of any thrown value: an Error's message, else the value itself as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // fall through to String()
  }
  return String(error);
}
