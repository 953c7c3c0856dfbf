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
  // Where the last scroll we know of left the view, to tell up from down.
  const lastTop = React.useRef(0);

  const toBottom = React.useCallback(() => {
    const el = scroller.current;
    if (!el || !sticks.current) return;
    const bottom = el.scrollHeight - el.clientHeight;
    if (Math.abs(el.scrollTop - bottom) < 1) return;
    ownScroll.current = true;
    el.scrollTop = bottom;
    lastTop.current = bottom;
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
    const near = nearBottom(el);
    // On the way up, the first frames of a smooth scroll are still near the bottom: they do not
    // take back what the wheel or key that started it decided.
    if (!near) sticks.current = false;
    else if (el.scrollTop >= lastTop.current - 1) sticks.current = true;
    lastTop.current = el.scrollTop;
  }, []);

  // A wheel or key that moves the view up lets the reader go at once. Its scroll can land in the
  // same scroll event as one of toBottom's when the page is busy, and that event is not read.
  // One that moves down at the bottom follows again, though there is no scroll to read.
  const moved = React.useCallback((up: boolean) => {
    const el = scroller.current;
    if (!el) return;
    if (up) {
      if (el.scrollTop > 0) sticks.current = false;
    } else if (nearBottom(el)) {
      sticks.current = true;
    }
  }, []);
  const onWheel = React.useCallback(
    (e: React.WheelEvent) => {
      if (e.deltaY !== 0) moved(e.deltaY < 0);
    },
    [moved],
  );
  const onKeyDown = React.useCallback(
    (e: React.KeyboardEvent) => {
      const target = e.target as HTMLElement;
      if (e.defaultPrevented || target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) return;
      // Space on a button presses it rather than scrolling.
      if (e.key === " " && target.closest("button, a, summary, [role=button]")) return;
      const key = e.key === " " ? (e.shiftKey ? "PageUp" : "PageDown") : e.key;
      if (UP_KEYS.has(key)) moved(true);
      else if (DOWN_KEYS.has(key)) moved(false);
    },
    [moved],
  );

  return { scrollRef: scroller, contentRef, onScroll, onWheel, onKeyDown };
}

function nearBottom(el: HTMLElement) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
}

const UP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);
const DOWN_KEYS = new Set(["ArrowDown", "PageDown", "End"]);
