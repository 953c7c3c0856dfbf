// How markdown elements are drawn. Links and images come from the model and are hostile until
// shown otherwise: only web and mail addresses become links, and no image is loaded (its server
// would learn that, and when, the answer was shown, and whatever the model put in its address).
import * as React from "react";
import { ImageOffIcon } from "lucide-react";
import { useIsCodeFenceIncomplete, type Components, type ExtraProps } from "streamdown";
import { isExternalAddress } from "@/lib/shell";
import { cn } from "@/lib/utils";
import { CodeBlock } from "./code-block";

type Props<K extends keyof React.JSX.IntrinsicElements> = React.JSX.IntrinsicElements[K] & ExtraProps;

/** The text of a code element's children, as Streamdown hands them over. */
function textOf(children: React.ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  if (React.isValidElement<{ children?: React.ReactNode }>(children)) return textOf(children.props.children);
  return "";
}

function FencedCode({ code, language }: { code: string; language: string }) {
  const incomplete = useIsCodeFenceIncomplete();
  return <CodeBlock code={code} language={language} incomplete={incomplete} />;
}

function Code({ node: _node, className, children, ...props }: Props<"code">) {
  // Streamdown marks the code of a fenced block; anything else is inline code.
  if (!("data-block" in props)) {
    return (
      <code className={cn("bg-muted rounded-[0.3rem] px-1 py-0.5 font-mono text-[0.85em] break-words", className)} {...props}>
        {children}
      </code>
    );
  }
  const language = /language-(\S+)/.exec(className ?? "")?.[1] ?? "";
  return <FencedCode code={textOf(children)} language={language} />;
}

function Link({ node: _node, href, children, className }: Props<"a">) {
  if (href && isExternalAddress(href)) {
    return (
      <a
        href={href}
        target="_blank"
        rel="noopener noreferrer"
        className={cn("text-primary font-medium break-words underline underline-offset-2", className)}
      >
        {children}
      </a>
    );
  }
  // A link still being written, or an address that is not for a browser: its text only.
  return <span className={cn(href === "streamdown:incomplete-link" && "text-primary underline underline-offset-2")}>{children}</span>;
}

function Image({ node: _node, src, alt }: Props<"img">) {
  const source = typeof src === "string" ? src : "";
  const label = alt || source;
  const chip = (
    <span className="bg-muted text-muted-foreground inline-flex max-w-full items-center gap-1 rounded px-1.5 py-0.5 align-middle text-xs">
      <ImageOffIcon className="size-3 shrink-0" aria-hidden="true" />
      <span className="truncate">{label ? `Image not loaded: ${label}` : "Image not loaded"}</span>
    </span>
  );
  // The reader may still open it, knowingly, in the browser.
  return isExternalAddress(source) ? (
    <a href={source} target="_blank" rel="noopener noreferrer" title={source} className="no-underline">
      {chip}
    </a>
  ) : (
    chip
  );
}

function Table({ node: _node, className, ...props }: Props<"table">) {
  return (
    <div data-slot="markdown-table" className="my-3 overflow-x-auto rounded-lg border first:mt-0 last:mb-0">
      <table className={cn("w-full border-collapse text-sm", className)} {...props} />
    </div>
  );
}

function Th({ node: _node, className, ...props }: Props<"th">) {
  return (
    <th
      className={cn("bg-muted text-muted-foreground px-3 py-2 text-left text-[0.6875rem] font-semibold tracking-wide whitespace-nowrap uppercase", className)}
      {...props}
    />
  );
}

function Td({ node: _node, className, ...props }: Props<"td">) {
  return <td className={cn("border-t px-3 py-2 align-top", className)} {...props} />;
}

function Tr({ node: _node, className, ...props }: Props<"tr">) {
  return <tr className={cn("even:bg-muted/40", className)} {...props} />;
}

// Headings inside a chat message stay close to the text size.
const heading = (Tag: "h1" | "h2" | "h3" | "h4", size: string) =>
  function Heading({ node: _node, className, ...props }: Props<typeof Tag>) {
    return <Tag className={cn("mt-5 mb-2 font-semibold first:mt-0", size, className)} {...props} />;
  };

export const markdownComponents: Components = {
  h1: heading("h1", "text-lg"),
  h2: heading("h2", "text-base"),
  h3: heading("h3", "text-[0.9375rem]"),
  h4: heading("h4", "text-sm"),
  code: Code,
  a: Link,
  img: Image,
  table: Table,
  th: Th,
  td: Td,
  tr: Tr,
};
