import type { Logo } from "@/lib/logos";
import { cn } from "@/lib/utils";

/** A provider's or connector's logo; brands without an icon get a letter tile. */
export function BrandLogo({ logo, className, invertInDark }: { logo: Logo; className?: string; invertInDark?: boolean }) {
  if (logo.kind === "letter") {
    return (
      <span
        role="img"
        aria-label={logo.title}
        className={cn(
          "bg-muted text-muted-foreground inline-flex size-4 shrink-0 items-center justify-center rounded-[4px] text-[0.625rem] leading-none font-semibold",
          className,
        )}
      >
        {logo.letter}
      </span>
    );
  }
  const invert = invertInDark ?? logo.invertInDark;
  return (
    <svg
      role="img"
      aria-label={logo.title}
      viewBox="0 0 24 24"
      className={cn("size-4 shrink-0", invert && "dark:invert", className)}
    >
      <path d={logo.path} fill={logo.hex} />
    </svg>
  );
}
