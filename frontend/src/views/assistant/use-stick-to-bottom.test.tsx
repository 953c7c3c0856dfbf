import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { useStickToBottom } from "./use-stick-to-bottom";

// The transcript's geometry, which the test moves as the browser would.
const VIEW = 500;
let height = 0;
let grow: () => void = () => {};

beforeEach(() => {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly cb: () => void) {}
      observe() {
        grow = this.cb;
      }
      disconnect() {}
    },
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function Transcript() {
  const { scrollRef, contentRef, onScroll, onWheel, onKeyDown } = useStickToBottom<HTMLDivElement>(0);
  return (
    <div ref={scrollRef} onScroll={onScroll} onWheel={onWheel} onKeyDown={onKeyDown} data-testid="scroller">
      <div ref={contentRef} />
    </div>
  );
}

function setUp() {
  height = 1000;
  const el = render(<Transcript />).getByTestId("scroller");
  Object.defineProperty(el, "scrollHeight", { get: () => height });
  Object.defineProperty(el, "clientHeight", { get: () => VIEW });
  const growBy = (px: number) => {
    height += px;
    el.scrollTop = Math.min(el.scrollTop, height - VIEW); // shrinking content pulls the view up
    act(() => grow());
  };
  const scrollTo = (top: number) => {
    el.scrollTop = top;
    fireEvent.scroll(el);
  };
  const bottom = () => height - VIEW;
  growBy(0);
  fireEvent.scroll(el); // the scroll the first follow caused
  return { el, growBy, scrollTo, bottom };
}

type Step = { wheel?: number; key?: string; to?: number | "bottom"; grow?: number; ownScrollPending?: boolean };
const cases: { name: string; steps: Step[]; follows: boolean }[] = [
  { name: "growth while at the bottom", steps: [{ grow: 300 }], follows: true },
  // A busy page: the wheel's whole scroll lands in the scroll event of the view's own follow.
  { name: "a wheel up merged into the view's own scroll event", steps: [{ grow: 300, ownScrollPending: true }, { wheel: -400, to: 400 }], follows: false },
  { name: "a smooth scroll up whose first frame is still near the bottom", steps: [{ wheel: -400, to: 480 }], follows: false },
  { name: "Page Up merged into the view's own scroll event", steps: [{ grow: 300, ownScrollPending: true }, { key: "PageUp", to: 300 }], follows: false },
  { name: "a small nudge up without a wheel", steps: [{ to: 480 }], follows: true },
  { name: "back at the bottom after scrolling up", steps: [{ wheel: -400, to: 100 }, { to: "bottom" }], follows: true },
  { name: "a wheel down at the bottom after the content shrank", steps: [{ wheel: -400, to: 300 }, { grow: -400 }, { wheel: 100 }], follows: true },
  { name: "Page Up typed in a field inside the transcript", steps: [{ key: "PageUp:input" }], follows: true },
  { name: "Shift+Space on a button inside the transcript", steps: [{ key: "Shift+ :button" }], follows: true },
];

test.each(cases)("$name", ({ steps, follows }) => {
  const { el, growBy, scrollTo, bottom } = setUp();
  for (const s of steps) {
    if (s.grow !== undefined) {
      growBy(s.grow);
      // Pending: the next scroll event carries the follow and the reader's scroll, and is not read.
      if (!s.ownScrollPending) fireEvent.scroll(el);
      continue;
    }
    if (s.wheel !== undefined) fireEvent.wheel(el, { deltaY: s.wheel });
    if (s.key) {
      const [name, where] = s.key.split(":");
      const shiftKey = name.startsWith("Shift+");
      const key = shiftKey ? name.slice("Shift+".length) : name;
      let target: HTMLElement = el;
      if (where) {
        target = document.createElement(where);
        el.appendChild(target);
      }
      fireEvent.keyDown(target, { key, shiftKey });
    }
    if (s.to !== undefined) scrollTo(s.to === "bottom" ? bottom() : s.to);
  }
  const before = el.scrollTop;
  growBy(200);
  if (follows) expect(el.scrollTop).toBe(bottom());
  else expect(el.scrollTop).toBe(before);
});
