// Loaded on first use: Streamdown, its math and CJK plugins with KaTeX, and the highlighter.
import * as React from "react";
import "katex/dist/katex.min.css";
import { cjk } from "@streamdown/cjk";
import { createMathPlugin } from "@streamdown/math";
import { defaultRehypePlugins, defaultRemarkPlugins, Streamdown, type StreamdownProps } from "streamdown";
import { codePlugin } from "./code-highlighter";
import { markdownComponents } from "./markdown-components";
import { htmlAsText } from "./html-as-text";
import { PacedBlock, PacingContext, pacer } from "./paced-block";
import { cutSections, type Sections } from "./sections";
import { holdWarmUp, warmUp as warmUpWith, WarmingUp } from "./warm-up";
import { cn } from "@/lib/utils";

// Math only between $$: a single dollar stays text, so shell variables in answers survive.
const math = createMathPlugin({ singleDollarTextMath: false });
// Math and CJK go in the plugin lists below rather than as Streamdown plugins: it would add their
// plugins with their options unbound, and serialise those options for every block it draws.
const plugins = { code: codePlugin };
type Pluggable = NonNullable<StreamdownProps["rehypePlugins"]>[number];

/**
 * A plugin with its options bound in, so it is known by identity. Streamdown keys its processor
 * cache by serialising every plugin's options each time a block is drawn, and the sanitiser's
 * schema made that the dearest part of drawing one. Same plugins, same options, same order.
 */
function bound(plugin: Pluggable): Pluggable {
  if (!Array.isArray(plugin)) return plugin;
  const [attach, ...options] = plugin as [(...args: unknown[]) => unknown, ...unknown[]];
  return function (this: unknown) {
    return attach.apply(this, options);
  } as Pluggable;
}

// Streamdown's own order: CJK's first plugins, the list, CJK's last plugins, math.
const remarkPlugins = [
  ...cjk.remarkPluginsBefore,
  ...Object.values(defaultRemarkPlugins),
  htmlAsText,
  ...cjk.remarkPluginsAfter,
  math.remarkPlugin,
].map(bound);
// No `raw`: htmlAsText leaves no HTML for it to parse, yet it would still run every block's
// whole tree through an HTML parser and back, on every draw of a streaming answer.
const { raw: _noHtmlLeft, ...rehypeDefaults } = defaultRehypePlugins;
const rehypePlugins = [...Object.values(rehypeDefaults), math.rehypePlugin].map(bound);
// Streamdown compares these by identity: a fresh object per render would redraw every block.
const themes: NonNullable<StreamdownProps["shikiTheme"]> = ["github-light", "github-dark"];
const noLinkSafety = { enabled: false };

export type MarkdownRendererProps = Omit<StreamdownProps, "children"> & {
  children: string;
  /** Still arriving: open constructs are shown as if closed. */
  streaming?: boolean;
};

// Streamdown's own root: blocks 1rem apart, none outside the first and last.
const root = "space-y-4 whitespace-normal [&>*:first-child]:mt-0 [&>*:last-child]:mb-0";
// A section starts at a heading, whose own top margin its section's root takes off.
const laterSection = "mt-5";
// A section out of sight is not styled, laid out or painted while the answer grows; its size is
// remembered once drawn. The clip margin keeps focus rings at its edges whole.
const skippable = "[content-visibility:auto] [contain-intrinsic-size:auto_800px] [overflow-clip-margin:4px]";

export default function MarkdownRenderer({ streaming = false, children, className, ...props }: MarkdownRendererProps) {
  const warming = React.useContext(WarmingUp);
  // Each delivery of a streaming answer makes a frame; the blocks waiting to be drawn join it.
  React.useLayoutEffect(() => {
    if (streaming) pacer.changed();
  });
  // A real answer has the page to itself: the warm-up waits until it ends.
  React.useEffect(() => (streaming && !warming ? holdWarmUp() : undefined), [streaming, warming]);
  const sections = React.useRef<Sections | undefined>(undefined);
  const parts = React.useMemo(() => (sections.current = cutSections(children, sections.current)).parts, [children]);
  // Every section of a streaming or long answer is skippable from the start: made so only as it
  // closed, each section was styled again whole, a long pause once a second while an answer streamed.
  const sectionClass = streaming || parts.length > 1 ? skippable : undefined;
  return (
    <PacingContext.Provider value={streaming}>
      <div className={cn(root, className)}>
        {parts.map((part, i) => (
          <Streamdown
            key={i}
            className={cn(i > 0 && laterSection, sectionClass)}
            plugins={plugins}
            remarkPlugins={remarkPlugins}
            rehypePlugins={rehypePlugins}
            shikiTheme={themes}
            components={markdownComponents}
            // Our own code blocks and tables carry what they need; links open without a detour.
            controls={false}
            linkSafety={noLinkSafety}
            parseIncompleteMarkdown={streaming}
            // Always this block, streaming or not: a change of block type would draw every block again.
            BlockComponent={PacedBlock}
            {...props}
          >
            {part}
          </Streamdown>
        ))}
      </div>
    </PacingContext.Provider>
  );
}

/** Streams a made-up answer through this renderer in idle moments, once per page. */
export function warmUp(): Promise<void> {
  return warmUpWith(MarkdownRenderer);
}
