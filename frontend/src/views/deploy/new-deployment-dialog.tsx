import { CircleAlertIcon, FolderOpenIcon, Loader2Icon, RocketIcon } from "lucide-react";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectSeparator, SelectTrigger, SelectValue } from "@/components/ui/select";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { AUTO_TARGET, connectorTarget, serverTarget } from "./deployment";
import { GithubMark } from "./github-mark";
import { useDeployment, type Source } from "./use-deployment";

export const EXAMPLE_REPOSITORY = "https://github.com/you/my-app";

export default function NewDeploymentDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const d = useDeployment(open, () => onOpenChange(false));

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-lg" data-testid="deploy-dialog">
        <DialogHeader>
          <div className="bg-primary/10 text-primary mb-1 flex size-9 items-center justify-center rounded-full">
            <RocketIcon className="size-4" />
          </div>
          <DialogTitle>New deployment</DialogTitle>
          <DialogDescription>
            Point Korvane at your code. It reads the project, proposes a target and a plan, and waits for your go-ahead.
          </DialogDescription>
        </DialogHeader>

        <form
          id="new-deployment"
          className="grid gap-5"
          onSubmit={(e) => {
            e.preventDefault();
            if (d.canStart) void d.start();
          }}
        >
          <ToggleGroup
            type="single"
            aria-label="Source"
            value={d.source}
            onValueChange={(next) => next && d.setSource(next as Source)}
            className="w-full"
          >
            <ToggleGroupItem value="local">
              <FolderOpenIcon />
              Local folder
            </ToggleGroupItem>
            <ToggleGroupItem value="github">
              <GithubMark />
              GitHub repo
            </ToggleGroupItem>
          </ToggleGroup>

          {d.source === "local" ? (
            <div className="grid gap-2">
              <Label htmlFor="deploy-folder">Project folder</Label>
              <div className="flex gap-2">
                <Input
                  id="deploy-folder"
                  placeholder="/Users/you/projects/my-app"
                  value={d.folder}
                  onChange={(e) => d.setFolder(e.target.value)}
                  autoComplete="off"
                  spellCheck={false}
                  className="font-mono"
                />
                <Button type="button" variant="outline" onClick={() => void d.browse()}>
                  Browse
                </Button>
              </div>
            </div>
          ) : (
            <div className="grid gap-2">
              <Label htmlFor="deploy-repository">Repository URL</Label>
              <Input
                id="deploy-repository"
                placeholder={EXAMPLE_REPOSITORY}
                value={d.repository}
                onChange={(e) => d.setRepository(e.target.value)}
                autoComplete="off"
                spellCheck={false}
                className="font-mono"
              />
              <p className="text-muted-foreground text-meta" data-testid="clone-note">
                Cloned into <span className="break-all">{d.workspaces || "your workspaces folder"}/</span> first, then deployed
                like a local folder.
              </p>
            </div>
          )}

          <div className="grid gap-2">
            <Label htmlFor="deploy-target">Deploy to</Label>
            <Select value={d.target} onValueChange={d.setTarget}>
              <SelectTrigger id="deploy-target" className="w-full">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value={AUTO_TARGET}>Let Korvane decide after scanning</SelectItem>
                {(d.servers.length > 0 || d.connectors.length > 0) && <SelectSeparator />}
                {d.servers.map((s, i) => (
                  <SelectItem key={`s${i}`} value={serverTarget(s)}>
                    {s.name} · server
                  </SelectItem>
                ))}
                {d.connectors.map((c) => (
                  <SelectItem key={`c:${c.name}`} value={connectorTarget(c)}>
                    {c.displayName}
                    {c.checked && !c.authenticated && " · not signed in"}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </div>
          {d.failure !== undefined && (
            <Alert variant="destructive" data-testid="deploy-failure">
              <CircleAlertIcon />
              <AlertTitle>Could not prepare the project</AlertTitle>
              <AlertDescription>
                <pre className="max-h-32 w-full overflow-auto font-mono text-xs break-all whitespace-pre-wrap">{d.failure}</pre>
              </AlertDescription>
            </Alert>
          )}
        </form>

        <DialogFooter>
          <Button type="button" variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button type="submit" form="new-deployment" disabled={!d.canStart}>
            {d.preparing ? <Loader2Icon className="animate-spin" /> : <RocketIcon />}
            {d.preparing ? "Cloning…" : "Start deployment"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
