import * as React from "react";

/** New blocks drawn per task while an answer streams in: about 10 ms of parsing and drawing each. */
export const BLOCKS_PER_STEP = 2;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Where to cut `text` so that at most `blocks` blocks that end after `from` are whole in it: the
 * end of the blank line that closes the last of them, or the whole text when fewer are closed.
 * Blank lines inside a fenced code block close nothing, so a cut never splits one.
 */
export function paceCut(text: string, from: number, blocks: number): number {
  let fence = "";
  let closed = 0;
  let inBlock = false;
  let at = 0;
  while (at < text.length) {
    let end = text.indexOf("\n", at);
    if (end === -1) end = text.length;
    const line = text.slice(at, end);
    const next = end + 1;
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = "";
      inBlock = true;
    } else if (line.trim() === "") {
      if (inBlock && next > from && end < text.length) {
        closed += 1;
        if (closed >= blocks) return Math.min(next, text.length);
      }
      inBlock = false;
    } else {
      const m = FENCE.exec(line);
      if (m) fence = m[1];
      inBlock = true;
    }
    at = next;
  }
  return text.length;
}

/**
 * The part of a streaming text to draw now. A delivery that brings many new blocks would draw
 * them all in one task; here each task draws at most BLOCKS_PER_STEP more, and the rest follow
 * in tasks of their own. Text that was never streaming is drawn whole at once.
 */
export function usePacedText(text: string, streaming: boolean): { text: string; catchingUp: boolean } {
  const paced = React.useRef(streaming);
  if (streaming) paced.current = true;
  const shown = React.useRef(streaming ? 0 : text.length);
  const [, step] = React.useReducer((n: number) => n + 1, 0);
  const from = Math.min(shown.current, text.length);
  const cut = paced.current ? paceCut(text, from, BLOCKS_PER_STEP) : text.length;
  React.useEffect(() => {
    shown.current = cut;
    if (cut >= text.length) return;
    const id = setTimeout(step, 0);
    return () => clearTimeout(id);
  }, [cut, text]);
  return { text: cut >= text.length ? text : text.slice(0, cut), catchingUp: cut < text.length };
}
