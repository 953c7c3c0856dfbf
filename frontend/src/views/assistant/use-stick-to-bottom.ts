import * as React from "react";

/** Closer to the bottom than this, the transcript follows new content. */
export const STICK_DISTANCE_PX = 40;

/**
 * Keeps a scrolling element at its bottom while the reader is there. Scrolling up by more
 * than a little lets the reader stay where they are; scrolling back down resumes following.
 */
export function useStickToBottom<T extends HTMLElement>(changed: unknown) {
  const scroller = React.useRef<T>(null);
  const sticks = React.useRef(true);
  const content = React.useRef<HTMLElement | null>(null);
  // The next scroll event is the one toBottom caused.
  const ownScroll = React.useRef(false);

  const toBottom = React.useCallback(() => {
    const el = scroller.current;
    if (!el || !sticks.current) return;
    const bottom = el.scrollHeight - el.clientHeight;
    if (Math.abs(el.scrollTop - bottom) < 1) return;
    ownScroll.current = true;
    el.scrollTop = bottom;
  }, []);

  // Growth is followed from the ResizeObserver, which runs after the frame's layout; reading the
  // height here instead would force a layout of the whole transcript inside every update.
  React.useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") toBottom();
  }, [changed, toBottom]);

  // Content also grows by itself (markdown and highlighting arrive late); keep up with it.
  const contentRef = React.useCallback(
    (node: HTMLElement | null) => {
      content.current = node;
      if (!node || typeof ResizeObserver === "undefined") return;
      const observer = new ResizeObserver(toBottom);
      observer.observe(node);
      return () => observer.disconnect();
    },
    [toBottom],
  );

  // Scroll events come before the frame's layout, so reading the position forces one. The
  // scroll toBottom caused needs no reading: it is at the bottom, and reading it would lay out the
  // growing transcript twice in every frame of a streaming answer.
  const onScroll = React.useCallback(() => {
    if (ownScroll.current) {
      ownScroll.current = false;
      return;
    }
    const el = scroller.current;
    if (!el) return;
    sticks.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
  }, []);

  return { scrollRef: scroller, contentRef, onScroll };
}
