// Loaded on first use: Streamdown, its math and CJK plugins with KaTeX, and the highlighter.
import "katex/dist/katex.min.css";
import { cjk } from "@streamdown/cjk";
import { createMathPlugin } from "@streamdown/math";
import { defaultRemarkPlugins, Streamdown, type StreamdownProps } from "streamdown";
import { codePlugin } from "./code-highlighter";
import { markdownComponents } from "./markdown-components";
import { htmlAsText } from "./html-as-text";

// Math only between $$: a single dollar stays text, so shell variables in answers survive.
const math = createMathPlugin({ singleDollarTextMath: false });
const plugins = { code: codePlugin, math, cjk };
const remarkPlugins = [...Object.values(defaultRemarkPlugins), htmlAsText];

export type MarkdownRendererProps = Omit<StreamdownProps, "children"> & {
  children: string;
  /** Still arriving: open constructs are shown as if closed. */
  streaming?: boolean;
};

export default function MarkdownRenderer({ streaming = false, ...props }: MarkdownRendererProps) {
  return (
    <Streamdown
      plugins={plugins}
      remarkPlugins={remarkPlugins}
      shikiTheme={["github-light", "github-dark"]}
      components={markdownComponents}
      // Our own code blocks and tables carry what they need; links open without a detour.
      controls={false}
      linkSafety={{ enabled: false }}
      parseIncompleteMarkdown={streaming}
      {...props}
    />
  );
}
