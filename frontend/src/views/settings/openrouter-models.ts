// OpenRouter's public model list, fetched once and kept for the life of the window.
import type { Model } from "@/lib/records";

export const OPENROUTER_API = "https://openrouter.ai/api/v1";

let cached: Model[] | null = null;
let inFlight: Promise<Model[]> | null = null;

function isEntry(entry: unknown): entry is { id: string; name?: unknown } {
  return typeof entry === "object" && entry !== null && typeof (entry as { id?: unknown }).id === "string";
}

/**
 * The models, from memory once a fetch has succeeded. Callers at the same time share one
 * request; a failed one is not remembered, so the next call asks again.
 */
export function fetchOpenRouterModels(fetchFn: typeof fetch = (...a) => window.fetch(...a)): Promise<Model[]> {
  if (cached) return Promise.resolve(cached);
  inFlight ??= (async () => {
    try {
      const response = await fetchFn(`${OPENROUTER_API}/models`);
      if (!response.ok) throw new Error(`Model list failed: ${response.status}`);
      const body = (await response.json()) as { data?: unknown };
      const entries = Array.isArray(body?.data) ? body.data.filter(isEntry) : [];
      cached = entries.map((e) => ({ id: e.id, name: typeof e.name === "string" && e.name ? e.name : e.id }));
      return cached;
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

/** Forgets the kept list (tests). */
export function resetOpenRouterModelsForTest(): void {
  cached = null;
  inFlight = null;
}
