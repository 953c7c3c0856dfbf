// Model logos come from a public logo service by the model's provider slug.

const slugAliases: Readonly<Record<string, string>> = {
  "x-ai": "xai",
  "meta-llama": "llama",
  mistralai: "mistral",
  "z-ai": "zai",
};

/** The provider part of a model id ("anthropic/claude-sonnet-4" → "anthropic"), in the service's spelling. */
export function modelLogoSlug(modelId: string): string {
  const slash = modelId.indexOf("/");
  const provider = slash >= 0 ? modelId.slice(0, slash) : modelId;
  return slugAliases[provider] ?? provider;
}

export const MODEL_LOGO_BASE = "https://models.dev/logos/";

export function modelLogoUrl(modelId: string): string {
  return `${MODEL_LOGO_BASE}${encodeURIComponent(modelLogoSlug(modelId))}.svg`;
}
