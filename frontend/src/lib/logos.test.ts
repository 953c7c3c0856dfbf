import { describe, expect, it } from "vitest";
import { connectorLogos, letterLogo, logoForProviderName } from "./logos";

describe("logo lookup by provider name", () => {
  it.each([
    ["Cloudflare Workers", "Cloudflare"],
    ["wrangler", "Cloudflare"],
    ["Vercel", "Vercel"],
    ["Neon Postgres", "Neon"],
    ["SUPABASE", "Supabase"],
    ["Azure App Service", "Azure"],
    ["AWS Lambda", "AWS"],
    ["Amazon RDS", "AWS"],
    ["Google Cloud Run", "Google Cloud"],
    ["GCP", "Google Cloud"],
    ["Cloud Run", "Google Cloud"],
    ["MongoDB Atlas", "MongoDB Atlas"],
    // First keyword in the list wins, not the first in the name.
    ["Vercel on AWS", "Vercel"],
    ["Neon via Cloudflare", "Cloudflare"],
  ])("%s → %s", (name, title) => {
    expect(logoForProviderName(name)?.title).toBe(title);
  });

  it.each(["Hetzner", "my VPS", "", "Fly.io"])("%j has no logo", (name) => {
    expect(logoForProviderName(name)).toBeNull();
  });
});

describe("connector logos", () => {
  it("has one per connector, icons where simple-icons has the brand and letters elsewhere", () => {
    expect(Object.keys(connectorLogos).sort()).toEqual(["atlas", "aws", "az", "gcloud", "neon", "supabase", "vercel", "wrangler"]);
    expect(connectorLogos.az).toEqual({ kind: "letter", title: "Azure", letter: "A" });
    expect(connectorLogos.wrangler.kind).toBe("icon");
    // Vercel's mark is black; it must be inverted on dark backgrounds.
    expect(connectorLogos.vercel).toMatchObject({ kind: "icon", invertInDark: true });
  });

  it("letter tiles take the first character, upper case", () => {
    expect(letterLogo("  fly.io")).toMatchObject({ letter: "F" });
    expect(letterLogo("Ærø")).toMatchObject({ letter: "Æ" });
    expect(letterLogo("")).toMatchObject({ letter: "?" });
  });
});
