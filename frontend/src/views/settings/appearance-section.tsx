import { CheckIcon, MoonIcon, SunIcon } from "lucide-react";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { useThemeChoice } from "@/hooks/use-theme";
import { setMode, setTheme, themes, type Theme } from "@/lib/themes";
import { cn } from "@/lib/utils";
import { Panel, Row, Section } from "./section";

export function AppearanceSection() {
  const { theme, mode } = useThemeChoice();
  return (
    <Section
      title="Appearance"
      description="Each theme brings its own palette and typeface. The choice is saved on this machine."
    >
      <div role="radiogroup" aria-label="Theme" className="grid grid-cols-2 gap-3">
        {themes.map((t) => (
          <ThemeCard key={t.id} theme={t} selected={t.id === theme} onSelect={() => setTheme(t.id)} />
        ))}
      </div>
      <Panel>
        <Row label="Mode" detail="Light or dark, within the chosen theme.">
          <ToggleGroup
            type="single"
            aria-label="Mode"
            value={mode}
          >
            {/* A click stores the mode even when it is already in force by the system's preference. */}
            <ToggleGroupItem value="light" className="px-3" onClick={() => setMode("light")}>
              <SunIcon />
              Light
            </ToggleGroupItem>
            <ToggleGroupItem value="dark" className="px-3" onClick={() => setMode("dark")}>
              <MoonIcon />
              Dark
            </ToggleGroupItem>
          </ToggleGroup>
        </Row>
      </Panel>
    </Section>
  );
}

function ThemeCard({ theme, selected, onSelect }: { theme: Theme; selected: boolean; onSelect(): void }) {
  const [background, foreground, accent] = theme.swatch;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      data-testid={`theme-${theme.id}`}
      onClick={onSelect}
      className={cn(
        "bg-card relative flex flex-col gap-3 rounded-xl border p-3 text-left transition-[border-color,box-shadow] outline-none",
        "hover:border-foreground/25 focus-visible:ring-ring/50 focus-visible:ring-[3px]",
        selected && "border-primary ring-primary ring-1 hover:border-primary",
      )}
    >
      <div
        aria-hidden="true"
        className="relative flex h-16 flex-col justify-center gap-1.5 rounded-lg border border-black/5 px-3.5"
        style={{ background }}
      >
        <span className="h-1.5 w-3/5 rounded-full" style={{ background: foreground }} />
        <span className="h-1.5 w-2/5 rounded-full opacity-40" style={{ background: foreground }} />
        <span className="absolute right-3.5 bottom-3 size-2.5 rounded-full" style={{ background: accent }} />
      </div>
      <div className="min-w-0 pr-6">
        <div className="text-item">{theme.label}</div>
        <div className="text-muted-foreground text-meta mt-0.5">{theme.blurb}</div>
      </div>
      {selected && (
        <span className="bg-primary text-primary-foreground absolute right-3 bottom-3 flex size-5 items-center justify-center rounded-full">
          <CheckIcon className="size-3" strokeWidth={3} />
        </span>
      )}
    </button>
  );
}
