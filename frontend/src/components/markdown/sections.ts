// A long answer is drawn as sections of blocks, each its own renderer. While it streams, only the
// last section sees the new text: the finished ones are not split into blocks, compared or laid
// out again for every delivery, which with hundreds of blocks cost more than the new text itself.
import { parseMarkdownIntoBlocks } from "streamdown";

/** A section closes at the first heading after this many blocks. */
export const SECTION_BLOCKS = 24;

export interface Sections {
  /** The text, cut into sections; joined, they are the text again. */
  parts: string[];
  /** How much of the text lies in the closed sections: everything but the last. */
  closed: number;
}

// An ATX heading at the start of a line: once its hashes and a space are there it is a heading
// whatever follows, and nothing after it can make it part of the block before.
const heading = /^#{1,6}[ \t]/;
// What the parser resolves across blocks (footnotes, link definitions) keeps the text whole.
// A link label holds at most 999 characters, so lines of unclosed brackets cost no more than that
// each, however long the answer.
const crossBlock = /\[\^[\w-]{1,200}\]|^ {0,3}\[[^\]]{1,999}\]:/m;

/**
 * Cuts `text` into sections, each starting at a heading. Sections only close: a cut made while
 * the text grows stays where it is, so a closed section's text, and what is drawn for it, never
 * changes. A heading closes the section before it as soon as it begins, so it is never drawn in
 * the section it leaves. Text with footnotes or link definitions stays one section, and a
 * streaming text that gains one starts over as one.
 */
export function cutSections(text: string, previous?: Sections, parse: (text: string) => string[] = parseMarkdownIntoBlocks): Sections {
  let parts: string[] = [];
  let closed = 0;
  if (previous && previous.closed > 0 && text.length >= previous.closed && startsWithAll(text, previous.parts)) {
    parts = previous.parts.slice(0, -1);
    closed = previous.closed;
  }
  const open = closed > 0 ? text.slice(closed) : text;
  if (crossBlock.test(open)) return { parts: [text], closed: 0 };
  // Every block starts a line of its own: with no more lines than a section's blocks, the open
  // section cannot close yet, and a short text needs no parse at all.
  if (!hasMoreLines(open, SECTION_BLOCKS)) {
    parts.push(open);
    return { parts, closed };
  }
  const blocks = parse(open);
  let start = 0;
  let at = closed;
  let length = 0;
  for (let i = 0; i < blocks.length; i++) {
    if (i - start >= SECTION_BLOCKS && heading.test(blocks[i])) {
      parts.push(text.slice(at, at + length));
      at += length;
      length = 0;
      start = i;
    }
    length += blocks[i].length;
  }
  // The parser's blocks are the text, piece by piece; if that ever stops being so, no cut is safe.
  if (at + length !== text.length) return { parts: [text], closed: 0 };
  parts.push(text.slice(at));
  return { parts, closed: at };
}

/** Whether `text` begins with every closed part, in order. */
function startsWithAll(text: string, parts: string[]): boolean {
  let at = 0;
  for (let i = 0; i < parts.length - 1; i++) {
    if (!text.startsWith(parts[i], at)) return false;
    at += parts[i].length;
  }
  return true;
}

/** Whether `text` has more than `count` lines. */
function hasMoreLines(text: string, count: number): boolean {
  let at = -1;
  for (let lines = 1; lines <= count; lines++) {
    at = text.indexOf("\n", at + 1);
    if (at < 0) return false;
  }
  return true;
}
