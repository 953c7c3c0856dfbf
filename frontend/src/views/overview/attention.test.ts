import { describe, expect, it } from "vitest";
import type { OverviewApp, OverviewHost } from "@/lib/records";
import { certBadge, hostOf, isPublicDomain, needsAttention } from "./attention";
import { DAY, HOUR } from "./time";

const now = Date.parse("2026-03-10T12:00:00Z");
const inDays = (days: number) => new Date(now + days * DAY + HOUR).toISOString();

const app = (over: Partial<OverviewApp>): OverviewApp => ({
  name: "shop",
  provider: "web-1",
  kind: "web",
  domain: "shop.example.com",
  status: "running",
  since: "",
  certExpires: "",
  ...over,
});
const host = (diskUsedPct: number): OverviewHost => ({ name: "web-1", os: "Debian 12", bootedAt: "", diskUsedPct, diskSize: "40G" });

describe("certBadge", () => {
  it.each([
    ["ten days left", inDays(10), { text: "cert 10d", tone: "warn" }],
    ["thirteen days left", inDays(13), { text: "cert 13d", tone: "warn" }],
    ["fourteen days left", inDays(14), null],
    ["the last day", new Date(now + 2 * HOUR).toISOString(), { text: "cert expired", tone: "err" }],
    ["expired yesterday", new Date(now - DAY).toISOString(), { text: "cert expired", tone: "err" }],
    ["no certificate", "", null],
    ["an unreadable date", "soon", null],
  ])("%s", (_what, certExpires, badge) => {
    expect(certBadge(certExpires, now)).toEqual(badge);
  });
});

describe("needsAttention", () => {
  it("counts failed apps, soon-expiring certificates and full disks, each app once", () => {
    const data = {
      apps: [
        app({}),
        app({ status: "failed" }),
        app({ certExpires: inDays(10) }),
        app({ status: "failed", certExpires: inDays(3) }),
        app({ certExpires: inDays(90) }),
      ],
      hosts: [host(84), host(85), host(120)],
    };
    expect(needsAttention(data, now)).toBe(3 + 2);
  });

  it("counts nothing in an empty snapshot with absent lists", () => {
    expect(needsAttention({ apps: null, hosts: null }, now)).toBe(0);
  });
});

describe("domains", () => {
  it.each([
    ["shop.example.com", true, "shop.example.com"],
    ["https://shop.example.com", true, "shop.example.com"],
    ["HTTP://shop.example.com/path", true, "shop.example.com/path"],
    ["internal · 5432", false, "internal · 5432"],
    ["", false, ""],
  ])("%j is public: %s", (domain, isPublic, host) => {
    expect(isPublicDomain(domain)).toBe(isPublic);
    expect(hostOf(domain)).toBe(host);
  });
});
