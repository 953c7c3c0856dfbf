import { Link } from "react-router-dom";
import {
  ActivityIcon,
  CameraIcon,
  ChevronRightIcon,
  GlobeIcon,
  HardDriveIcon,
  Loader2Icon,
  PlusIcon,
  ServerIcon,
  ShieldCheckIcon,
  SquareIcon,
} from "lucide-react";
import { BrandLogo } from "@/components/brand-logo";
import { Button } from "@/components/ui/button";
import { connectorLogos } from "@/lib/logos";
import type { Server } from "@/lib/records";
import { ALL_SCOPE, VERCEL_SCOPE } from "./overview-prompt";

const covers = [
  { label: "App status", icon: ActivityIcon },
  { label: "Domains", icon: GlobeIcon },
  { label: "TLS certificates", icon: ShieldCheckIcon },
  { label: "Disk usage", icon: HardDriveIcon },
];

export function EmptyScreen({
  servers,
  generating,
  lastError,
  onSnapshot,
  onStop,
}: {
  servers: readonly Server[];
  generating: boolean;
  lastError: string | undefined;
  onSnapshot(scope: string): void;
  onStop(): void;
}) {
  const Icon = generating ? Loader2Icon : CameraIcon;
  return (
    <div className="mx-auto flex max-w-lg flex-col items-center pt-10 text-center" data-testid="overview-empty">
      <div className="bg-primary/10 text-primary flex size-12 items-center justify-center rounded-full">
        <Icon className={generating ? "size-5 animate-spin" : "size-5"} />
      </div>
      <h2 className="text-section mt-4">{generating ? "Taking a snapshot…" : "No snapshot yet"}</h2>
      <p className="text-muted-foreground text-meta mt-1.5 max-w-sm text-balance">
        {generating
          ? "Korvane is reading what's running. This usually takes a minute or two."
          : "Korvane reads your apps once and keeps the result here until you refresh. Nothing polls in the background."}
      </p>

      {generating ? (
        <Button variant="outline" className="mt-6" onClick={onStop}>
          <SquareIcon className="fill-current" />
          Stop
        </Button>
      ) : (
        <>
          <ul className="mt-5 flex flex-wrap justify-center gap-1.5" aria-label="What a snapshot reads">
            {covers.map(({ label, icon: CoverIcon }) => (
              <li
                key={label}
                className="bg-muted text-muted-foreground inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-micro font-medium"
              >
                <CoverIcon className="size-3" />
                {label}
              </li>
            ))}
          </ul>

          {lastError && (
            <p className="bg-err-soft text-err text-meta mt-5 w-full rounded-lg px-3 py-2 text-left break-words" role="alert">
              The last snapshot failed: {lastError}
            </p>
          )}

          <h3 className="eyebrow text-muted-foreground mt-8 self-start">Take a snapshot of</h3>
          <div className="bg-card mt-2 w-full divide-y overflow-hidden rounded-xl border text-left" data-testid="snapshot-sources">
            {servers.map((server, i) => (
              <SourceRow
                key={`${i}:${server.id}`}
                icon={<ServerIcon className="size-4" />}
                title={server.name}
                detail={`${server.user}@${server.ipAddress}`}
                mono
                onClick={() => onSnapshot(server.name)}
              />
            ))}
            <SourceRow
              icon={<BrandLogo logo={connectorLogos.vercel} />}
              title="Vercel"
              detail="Projects from the signed-in Vercel CLI"
              onClick={() => onSnapshot(VERCEL_SCOPE)}
            />
          </div>

          <div className="mt-5 flex flex-wrap justify-center gap-2">
            {servers.length > 0 && (
              <Button onClick={() => onSnapshot(ALL_SCOPE)}>
                <CameraIcon />
                Snapshot everything
              </Button>
            )}
            <Button asChild variant={servers.length === 0 ? "default" : "outline"}>
              <Link to="/settings">
                <PlusIcon />
                Add a server
              </Link>
            </Button>
          </div>
        </>
      )}
    </div>
  );
}

function SourceRow({
  icon,
  title,
  detail,
  mono,
  onClick,
}: {
  icon: React.ReactNode;
  title: string;
  detail: string;
  mono?: boolean;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="hover:bg-muted/60 focus-visible:bg-muted/60 focus-visible:ring-ring/50 flex w-full focus-visible:ring-[3px] focus-visible:ring-inset items-center gap-3 px-4 py-3 text-left transition-colors outline-none"
    >
      <span className="bg-background text-muted-foreground flex size-8 shrink-0 items-center justify-center rounded-lg border">
        {icon}
      </span>
      <span className="min-w-0 flex-1">
        <span className="text-item block truncate">{title}</span>
        <span className={`text-muted-foreground block truncate ${mono ? "font-mono text-micro" : "text-meta"}`}>{detail}</span>
      </span>
      <ChevronRightIcon className="text-muted-foreground size-4 shrink-0" />
    </button>
  );
}
