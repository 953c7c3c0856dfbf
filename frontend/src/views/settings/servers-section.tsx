import * as React from "react";
import { HardDriveIcon, PlusIcon, ServerIcon, Trash2Icon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { Server } from "@/lib/records";
import { AddServerDialog } from "./add-server-dialog";
import { IconTile, Panel, Section } from "./section";
import { keyFileName } from "./server-form";
import { useServers } from "./use-servers";

export function ServersSection() {
  const { servers, reload, remove } = useServers();
  const [adding, setAdding] = React.useState(false);

  const addButton = (
    <Button variant={servers?.length === 0 ? "default" : "outline"} size="sm" onClick={() => setAdding(true)}>
      <PlusIcon />
      Add server
    </Button>
  );

  return (
    <Section title="Servers" description="The machines Korvane manages for you." testId="servers-section">
      {servers === null ? (
        <Panel>
          <div className="flex items-center gap-3 px-4 py-3.5">
            <Skeleton className="size-9 rounded-lg" />
            <div className="flex-1 space-y-2">
              <Skeleton className="h-3.5 w-32" />
              <Skeleton className="h-3 w-52" />
            </div>
          </div>
        </Panel>
      ) : servers.length === 0 ? (
        <Panel className="flex flex-col items-center gap-3 divide-y-0 px-6 py-10 text-center">
          <div className="bg-primary/10 text-primary flex size-11 items-center justify-center rounded-full">
            <HardDriveIcon className="size-5" />
          </div>
          <div className="space-y-1">
            <p className="text-item">No server connected</p>
            <p className="text-muted-foreground text-meta">Connect a VPS over SSH and Korvane takes it from there.</p>
          </div>
          {addButton}
        </Panel>
      ) : (
        <>
          <Panel data-testid="server-list">
            {servers.map((server, i) => (
              <ServerRow key={`${i}:${server.id}`} server={server} onRemove={() => void remove(server)} />
            ))}
          </Panel>
          {addButton}
        </>
      )}
      <AddServerDialog open={adding} onOpenChange={setAdding} onAdded={reload} />
    </Section>
  );
}

function ServerRow({ server, onRemove }: { server: Server; onRemove(): void }) {
  const keyName = keyFileName(server.keyPath);
  return (
    <div className="flex items-center gap-3 px-4 py-3">
      <IconTile>
        <ServerIcon />
      </IconTile>
      <div className="min-w-0 flex-1">
        <div className="text-item truncate">{server.name}</div>
        <div className="text-muted-foreground mt-0.5 truncate font-mono text-micro" title={server.keyPath}>
          {server.user}@{server.ipAddress}:{server.port}
          {keyName && ` · ${keyName}`}
        </div>
      </div>
      <Tooltip>
        <TooltipTrigger asChild>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={`Remove ${server.name}`}
            onClick={onRemove}
            className="text-muted-foreground hover:text-destructive"
          >
            <Trash2Icon />
          </Button>
        </TooltipTrigger>
        <TooltipContent>Remove</TooltipContent>
      </Tooltip>
    </div>
  );
}
