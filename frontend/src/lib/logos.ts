// Brand logos from simple-icons (CC0); brands it does not carry get a letter tile.
import {
  siClaude,
  siCloudflare,
  siCursor,
  siGooglecloud,
  siMongodb,
  siNeon,
  siOpencode,
  siOpenrouter,
  siSupabase,
  siVercel,
} from "simple-icons";

export type Logo =
  | { kind: "icon"; title: string; path: string; hex: string; invertInDark: boolean }
  | { kind: "letter"; title: string; letter: string };

interface SimpleIcon {
  title: string;
  path: string;
  hex: string;
}

function icon(si: SimpleIcon, title = si.title): Logo {
  // Black marks disappear on dark backgrounds; those are drawn inverted in dark mode.
  return { kind: "icon", title, path: si.path, hex: `#${si.hex}`, invertInDark: si.hex === "000000" };
}

/** A tile with the name's first character, upper case. */
export function letterLogo(name: string): Logo {
  const letter = Array.from(name.trim())[0]?.toUpperCase() ?? "?";
  return { kind: "letter", title: name, letter };
}

const cloudflare = icon(siCloudflare);
const vercel = icon(siVercel);
const neon = icon(siNeon);
const supabase = icon(siSupabase);
const azure = letterLogo("Azure");
const aws = letterLogo("AWS");
const googleCloud = icon(siGooglecloud);
const mongoAtlas = icon(siMongodb, "MongoDB Atlas");

/** Logo per connector name. */
export const connectorLogos: Readonly<Record<string, Logo>> = {
  wrangler: cloudflare,
  vercel,
  neon,
  supabase,
  az: azure,
  aws,
  gcloud: googleCloud,
  atlas: mongoAtlas,
};

// First keyword contained in the lower-cased name wins; order matters.
const keywords: ReadonlyArray<readonly [string, Logo]> = [
  ["cloudflare", cloudflare],
  ["wrangler", cloudflare],
  ["vercel", vercel],
  ["neon", neon],
  ["supabase", supabase],
  ["azure", azure],
  ["aws", aws],
  ["amazon", aws],
  ["google cloud", googleCloud],
  ["gcp", googleCloud],
  ["cloud run", googleCloud],
  ["mongo", mongoAtlas],
];

/** The logo of a provider named by the agent ("Cloudflare Workers", "AWS Lambda"), if known. */
export function logoForProviderName(name: string): Logo | null {
  const lower = name.toLowerCase();
  for (const [keyword, logo] of keywords) if (lower.includes(keyword)) return logo;
  return null;
}

export const providerLogos = {
  openrouter: icon(siOpenrouter),
  "claude-code": icon(siClaude, "Claude Code"),
  cursor: icon(siCursor),
  opencode: icon(siOpencode),
} as const;
