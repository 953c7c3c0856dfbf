// Loaded on first use: Streamdown, its math plugin with KaTeX, and the highlighter.
import "katex/dist/katex.min.css";
import { createMathPlugin } from "@streamdown/math";
import { Streamdown, type StreamdownProps } from "streamdown";
import { codePlugin } from "./code-highlighter";

// Math only between $$: a single dollar stays text, so shell variables in answers survive.
const math = createMathPlugin({ singleDollarTextMath: false });
const plugins = { code: codePlugin, math };

export default function MarkdownRenderer(props: StreamdownProps) {
  return <Streamdown plugins={plugins} shikiTheme={["github-light", "github-dark"]} {...props} />;
}
