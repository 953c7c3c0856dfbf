import * as React from "react";
import { Dialog as DialogPrimitive } from "radix-ui";
import { KeyRoundIcon, ShieldAlertIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { notifyUser } from "@/lib/notices";
import { CodeBox, PromptCard } from "./prompt-card";
import { secretStore, type SecretRequest } from "./secret-store";

export function secretTexts(request: SecretRequest) {
  const sudo = request.name === "sudo";
  return {
    title: sudo ? "Sudo password required" : `${request.name} required`,
    description: sudo
      ? "This runs as root:"
      : "The agent needs this value but never sees it — Korvane substitutes it when the command runs.",
    placeholder: sudo ? "Sudo password" : request.name,
    submit: sudo ? "Run" : "Provide",
    sudo,
  };
}

/**
 * Collects a secret privately. Escape or a click beside the dialog declines. The value lives
 * only in the field until it is handed to the settling call.
 */
export function SecretPrompt() {
  const request = React.useSyncExternalStore(secretStore.subscribe, secretStore.getSnapshot);
  const [value, setValue] = React.useState("");

  React.useEffect(() => secretStore.attach(), []);

  React.useEffect(() => {
    setValue("");
    if (request) void notifyUser(secretTexts(request).title, request.reason);
  }, [request]);

  if (!request) return null;
  const t = secretTexts(request);
  const Icon = t.sudo ? ShieldAlertIcon : KeyRoundIcon;

  const settle = (given: string | null) => {
    setValue("");
    void (given === null ? secretStore.decline() : secretStore.provide(given));
  };

  return (
    <DialogPrimitive.Root open onOpenChange={(open) => !open && settle(null)}>
      <PromptCard layer="secret" data-testid="secret-prompt" className="max-w-[440px]">
        <div className="flex items-start gap-3">
          <div className="bg-primary/10 text-primary flex size-9 shrink-0 items-center justify-center rounded-full">
            <Icon className="size-4" />
          </div>
          <div className="flex min-w-0 flex-col gap-1">
            <DialogPrimitive.Title className="text-section break-words">{t.title}</DialogPrimitive.Title>
            <DialogPrimitive.Description className="text-muted-foreground text-meta">{t.description}</DialogPrimitive.Description>
          </div>
        </div>
        {request.reason && (
          <CodeBox data-testid="secret-reason" className="max-h-40">
            {request.reason}
          </CodeBox>
        )}
        <form
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (value !== "") settle(value);
          }}
        >
          <Input
            type="password"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            placeholder={t.placeholder}
            aria-label={t.placeholder}
            className="font-mono placeholder:font-sans"
          />
          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" onClick={() => settle(null)}>
              Cancel
            </Button>
            <Button type="submit" disabled={value === ""}>
              {t.submit}
            </Button>
          </div>
        </form>
      </PromptCard>
    </DialogPrimitive.Root>
  );
}
