import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

export { errorText } from "./error-text";

// Our type-scale utilities are font sizes; without this, merging would take them for colours
// and drop them next to a text colour.
const twMerge = extendTailwindMerge({
  extend: {
    classGroups: {
      "font-size": [{ text: ["title", "section", "item", "metric", "meta", "micro"] }],
    },
  },
});

export function cn(...inputs: ClassValue[]) {
  return twMerge(clsx(inputs));
}

/** Plural helper for counts shown to the user: "2 tool calls", "1 service". */
export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export const isMac = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");
