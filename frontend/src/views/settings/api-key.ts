// How the stored OpenRouter key is shown: never whole unless the user asks.

/** Keys of up to 15 characters whole; longer ones as their first 12, "..." and their last 3. */
export function maskKey(key: string): string {
  if (key.length <= 15) return key;
  return `${key.slice(0, 12)}...${key.slice(-3)}`;
}

/** What an OpenRouter key starts with, for the field's placeholder. */
export const KEY_PREFIX = "sk-or-v1-";
