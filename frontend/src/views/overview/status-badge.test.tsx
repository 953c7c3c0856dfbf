import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { StatusBadge } from "./status-badge";

afterEach(cleanup);

describe("StatusBadge", () => {
  it.each([
    ["running", "Running"],
    ["failed", "Failed"],
    ["degraded", "Degraded"],
    ["", "Unknown"],
    // Words the model may send that name properties of every object.
    ["constructor", "Constructor"],
    ["__proto__", "__proto__"],
    ["toString", "ToString"],
  ])("%j reads %j", (status, text) => {
    const { container } = render(<StatusBadge status={status} />);
    expect(container.textContent).toBe(text);
  });
});
