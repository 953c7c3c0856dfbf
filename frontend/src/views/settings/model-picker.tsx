import * as React from "react";
import { CheckIcon, ChevronsUpDownIcon, Loader2Icon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from "@/components/ui/command";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import type { Model } from "@/lib/records";
import { cn } from "@/lib/utils";
import { ModelLogo } from "./model-logo-image";

// The search looks for the typed text in the name and the id together, as plain text.
function matches(value: string, search: string, keywords?: string[]): number {
  const haystack = [value, ...(keywords ?? [])].join(" ").toLowerCase();
  return haystack.includes(search.trim().toLowerCase()) ? 1 : 0;
}

export interface ModelPickerProps {
  id?: string;
  models: readonly Model[];
  /** The chosen model id; "" for none or the default entry. */
  value: string;
  onChange(modelId: string): void;
  /** Shown on the button when nothing is chosen. */
  placeholder: string;
  /** An entry above the models that stands for model "". */
  defaultEntry?: string;
  logos?: boolean;
  loading?: boolean;
}

export function ModelPicker({ id, models, value, onChange, placeholder, defaultEntry, logos, loading }: ModelPickerProps) {
  const [open, setOpen] = React.useState(false);
  const chosen = models.find((m) => m.id === value);
  const label = chosen?.name || value || placeholder;
  const choose = (modelId: string) => {
    setOpen(false);
    onChange(modelId);
  };

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          id={id}
          variant="outline"
          role="combobox"
          aria-expanded={open}
          data-testid="model-picker"
          className="w-full justify-between px-3 font-normal"
        >
          <span className="flex min-w-0 items-center gap-2">
            {logos && value && <ModelLogo modelId={value} />}
            <span className={cn("truncate", !value && !defaultEntry && "text-muted-foreground")}>{label}</span>
          </span>
          <ChevronsUpDownIcon className="text-muted-foreground" />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-(--radix-popover-trigger-width) min-w-72 p-0" align="start">
        <Command filter={matches}>
          <CommandInput placeholder="Search models…" />
          <CommandList>
            {loading ? (
              <div className="text-muted-foreground flex items-center justify-center gap-2 py-6 text-sm">
                <Loader2Icon className="size-4 animate-spin" />
                Loading models…
              </div>
            ) : (
              <CommandEmpty>No models found.</CommandEmpty>
            )}
            <CommandGroup>
              {defaultEntry && (
                <CommandItem value="" keywords={[defaultEntry]} onSelect={() => choose("")}>
                  <span className="flex-1 truncate">{defaultEntry}</span>
                  <CheckIcon className={cn("ml-auto", value === "" ? "opacity-100" : "opacity-0")} />
                </CommandItem>
              )}
              {models.map((m, i) => (
                <CommandItem key={`${i}:${m.id}`} value={m.id} keywords={[m.name]} onSelect={() => choose(m.id)}>
                  {logos && <ModelLogo modelId={m.id} />}
                  <span className="flex min-w-0 flex-1 flex-col">
                    <span className="truncate">{m.name}</span>
                    <span className="text-muted-foreground truncate font-mono text-micro">{m.id}</span>
                  </span>
                  <CheckIcon className={cn("ml-auto", value === m.id ? "opacity-100" : "opacity-0")} />
                </CommandItem>
              ))}
            </CommandGroup>
          </CommandList>
        </Command>
      </PopoverContent>
    </Popover>
  );
}
