import { cn } from "@/lib/utils";

/** Korvane's mark: a K cut from three strokes, drawn in the current colour. */
export function KorvaneMark({ className, ...props }: React.ComponentProps<"svg">) {
  return (
    <svg viewBox="0 0 24 24" fill="none" aria-hidden="true" className={cn("size-4", className)} {...props}>
      <path
        d="M7 4.5v15M7 12.6 16.2 4.5M10.2 10 16.8 19.5"
        stroke="currentColor"
        strokeWidth="2.6"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
