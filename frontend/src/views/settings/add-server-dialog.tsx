import * as React from "react";
import { FileKeyIcon, Loader2Icon } from "lucide-react";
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
import { reportError } from "@/lib/notices";
import { App, Settings } from "@/lib/services";
import { emptyServerForm, serverFormProblem, serverFromForm, type ServerForm } from "./server-form";

export function AddServerDialog({
  open,
  onOpenChange,
  onAdded,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  onAdded(): Promise<void>;
}) {
  const [form, setForm] = React.useState<ServerForm>(emptyServerForm);
  const [busy, setBusy] = React.useState(false);
  // Without a display no picker opens; the key's path is typed instead.
  const [typedKey, setTypedKey] = React.useState(false);
  const set = (field: keyof ServerForm) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm((f) => ({ ...f, [field]: e.target.value }));

  const browse = async () => {
    try {
      const path = await App.ChooseKeyFile();
      if (path) setForm((f) => ({ ...f, keyPath: path }));
    } catch (error) {
      setTypedKey(true);
      reportError("Could not open the file picker", error);
    }
  };

  const add = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const problem = serverFormProblem(form);
    if (problem) {
      reportError(problem);
      return;
    }
    setBusy(true);
    try {
      await Settings.AllowServer(serverFromForm(form, crypto.randomUUID()));
    } catch (error) {
      reportError("Failed to add server", error);
      setBusy(false);
      return;
    }
    setBusy(false);
    setForm(emptyServerForm);
    onOpenChange(false);
    await onAdded();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent className="sm:max-w-md" data-testid="add-server-dialog">
        <DialogHeader>
          <DialogTitle>Add a server</DialogTitle>
          <DialogDescription>Korvane connects over SSH using a private key you choose.</DialogDescription>
        </DialogHeader>
        <form id="add-server" className="grid gap-4" onSubmit={(e) => void add(e)}>
          <div className="grid gap-2">
            <Label htmlFor="server-name">Name</Label>
            <Input id="server-name" placeholder="production-db" value={form.name} onChange={set("name")} autoComplete="off" />
          </div>
          <div className="grid grid-cols-[1fr_6rem] gap-3">
            <div className="grid gap-2">
              <Label htmlFor="server-address">IP address</Label>
              <Input
                id="server-address"
                placeholder="1.2.3.4"
                value={form.ipAddress}
                onChange={set("ipAddress")}
                autoComplete="off"
                spellCheck={false}
                className="font-mono"
              />
            </div>
            <div className="grid gap-2">
              <Label htmlFor="server-port">Port</Label>
              <Input
                id="server-port"
                inputMode="numeric"
                placeholder="22"
                value={form.port}
                onChange={set("port")}
                className="font-mono"
              />
            </div>
          </div>
          <div className="grid gap-2">
            <Label htmlFor="server-user">User</Label>
            <Input
              id="server-user"
              placeholder="root"
              value={form.user}
              onChange={set("user")}
              autoComplete="off"
              spellCheck={false}
              className="font-mono"
            />
          </div>
          <div className="grid gap-2">
            <Label htmlFor={typedKey ? "server-key" : undefined}>SSH key</Label>
            {typedKey ? (
              <Input
                id="server-key"
                placeholder="/home/you/.ssh/id_ed25519"
                value={form.keyPath}
                onChange={set("keyPath")}
                autoComplete="off"
                spellCheck={false}
                className="font-mono"
              />
            ) : (
              <div className="flex items-center gap-3">
                <Button type="button" variant="outline" size="sm" onClick={() => void browse()}>
                  <FileKeyIcon />
                  Browse…
                </Button>
                <span
                  className={
                    form.keyPath
                      ? "min-w-0 flex-1 truncate font-mono text-sm"
                      : "text-muted-foreground min-w-0 flex-1 truncate text-sm"
                  }
                  title={form.keyPath || undefined}
                  data-testid="server-key-path"
                >
                  {form.keyPath || "No key selected"}
                </span>
              </div>
            )}
          </div>
        </form>
        <DialogFooter>
          <Button type="button" variant="outline" onClick={() => onOpenChange(false)} disabled={busy}>
            Cancel
          </Button>
          <Button type="submit" form="add-server" disabled={busy}>
            {busy && <Loader2Icon className="animate-spin" />}
            {busy ? "Adding..." : "Add server"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
