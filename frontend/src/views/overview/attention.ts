// What on the dashboard deserves a second look: failed apps, certificates about to run out and
// full disks.
import type { OverviewApp, OverviewData, OverviewHost } from "@/lib/records";
import { daysUntil } from "./time";

/** A certificate with fewer whole days left than this is flagged. */
export const CERT_WARNING_DAYS = 14;
/** A disk this full (in percent) or fuller is flagged. */
export const DISK_WARNING_PCT = 85;

export type CertBadge = { text: string; tone: "err" | "warn" } | null;

/** "cert expired" or "cert Nd" for a certificate inside the warning window; null otherwise. */
export function certBadge(certExpires: string, now = Date.now()): CertBadge {
  const days = daysUntil(certExpires, now);
  if (days === undefined || days >= CERT_WARNING_DAYS) return null;
  if (days <= 0) return { text: "cert expired", tone: "err" };
  return { text: `cert ${days}d`, tone: "warn" };
}

export function appNeedsAttention(app: OverviewApp, now = Date.now()): boolean {
  return app.status === "failed" || certBadge(app.certExpires, now) !== null;
}

export function diskIsFull(host: OverviewHost): boolean {
  return host.diskUsedPct >= DISK_WARNING_PCT;
}

/** Apps that failed or whose certificate runs out soon (each once), plus hosts with full disks. */
export function needsAttention(data: Pick<OverviewData, "apps" | "hosts">, now = Date.now()): number {
  const apps = (data.apps ?? []).filter((a) => appNeedsAttention(a, now)).length;
  const hosts = (data.hosts ?? []).filter(diskIsFull).length;
  return apps + hosts;
}

/** A domain reachable from the internet, as opposed to "internal …" or none at all. */
export function isPublicDomain(domain: string): boolean {
  return domain !== "" && !domain.startsWith("internal");
}

/** The domain without a leading http:// or https://. */
export function hostOf(domain: string): string {
  return domain.replace(/^https?:\/\//i, "");
}
