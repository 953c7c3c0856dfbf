import { describe, expect, it } from "vitest";
import { cardData, distinctProviders, impactOf, kindOf, planData, providersData, shownPath, stackChips } from "./card-data";

describe("card input", () => {
  it.each([
    ["an object as it is", { steps: [1] }, { steps: [1] }],
    ["JSON text of an object", '{"summary":"s"}', { summary: "s" }],
    ["args unwrapped", { args: { summary: "s" } }, { summary: "s" }],
    ["args unwrapped repeatedly, from text", '{"args":{"args":{"summary":"s"}}}', { summary: "s" }],
    ["unparsable text", '{"summary":', null],
    ["a list", [{ summary: "s" }], null],
    ["text of a list", "[1,2]", null],
    ["a number", 3, null],
    ["null", null, null],
    ["absent", undefined, null],
    ["args that is no object", { args: "x" }, null],
  ])("%s", (_, input, want) => {
    expect(cardData(input)).toEqual(want);
  });
});

describe("stack chips", () => {
  it.each([
    ["middle dot and spaced slash", "Next.js · Tailwind / Vercel Edge", ["Next.js", "Tailwind", "Vercel Edge"]],
    ["commas and bars, empties dropped", "Go, , Postgres | Redis|", ["Go", "Postgres", "Redis"]],
    ["a slash without spaces stays", "TCP/IP · gRPC", ["TCP/IP", "gRPC"]],
    ["a list, trimmed", [" Node ", "", 4, "Express"], ["Node", "Express"]],
    ["nothing", undefined, []],
  ])("%s", (_, stack, want) => {
    expect(stackChips(stack)).toEqual(want);
  });
});

describe("providers card data", () => {
  it("reads the services, with their optional parts, and drops what is not a service", () => {
    const data = providersData({
      args: {
        intro: "Two services",
        services: [
          { name: "web", path: "apps/web", kind: "frontend", provider: "Vercel", stack: "Next.js · React", why: "Edge", alternatives: ["Netlify", { provider: "Cloudflare Pages" }] },
          "not a service",
          { name: "db", kind: "database" },
        ],
      },
    });
    expect(data?.intro).toBe("Two services");
    expect(data?.services.map((s) => s.name)).toEqual(["web", "db"]);
    expect(data?.services[0]).toMatchObject({ path: "apps/web", provider: "Vercel", stack: ["Next.js", "React"], alternatives: ["Netlify", "Cloudflare Pages"] });
    expect(data?.services[1]).toMatchObject({ provider: undefined, stack: [], alternatives: [] });
  });

  it.each([{ services: [] }, { services: "web" }, { intro: "x" }, "nonsense"])("no card for %j", (input) => {
    expect(providersData(input)).toBeNull();
  });

  it("lists each provider once, in order of first appearance, whatever its case", () => {
    const services = providersData({
      services: [{ provider: "Fly.io" }, { provider: "Neon" }, {}, { provider: "fly.io" }, { provider: "Vercel" }],
    })!.services;
    expect(distinctProviders(services)).toEqual(["Fly.io", "Neon", "Vercel"]);
  });
});

describe("plan card data", () => {
  it("reads summary and steps", () => {
    expect(planData('{"summary":"Ship it","steps":[{"title":"Build","impact":"safe"},{"title":"Migrate","service":"db","impact":"destructive","detail":"drops a column"}]}')).toEqual({
      summary: "Ship it",
      steps: [
        { title: "Build", service: undefined, impact: "safe", detail: undefined },
        { title: "Migrate", service: "db", impact: "destructive", detail: "drops a column" },
      ],
    });
  });

  it.each([{ steps: [] }, { summary: "x" }, { steps: [1, "two"] }])("no card for %j", (input) => {
    expect(planData(input)).toBeNull();
  });
});

describe("tables of the cards", () => {
  it.each([
    ["frontend", "Frontend"],
    ["api", "API"],
    ["worker", "Worker"],
    ["cron", "Scheduled job"],
    ["database", "Database"],
    ["app", "App"],
    ["lambda", "App"],
    [undefined, "App"],
    ["constructor", "App"],
  ])("kind %s is %s", (kind, label) => {
    expect(kindOf(kind).label).toBe(label);
  });

  it.each([
    ["safe", "Safe", "ok"],
    ["caution", "Changes things", "warn"],
    ["destructive", "Hard to undo", "err"],
    ["scary", "Changes things", "warn"],
    [undefined, "Changes things", "warn"],
  ])("impact %s is %s", (impact, label, variant) => {
    expect(impactOf(impact)).toEqual({ label, variant });
  });

  it.each([
    [undefined, undefined],
    [".", undefined],
    ["apps/api", "apps/api"],
  ])("path %s is shown as %s", (path, shown) => {
    expect(shownPath(path)).toBe(shown);
  });
});
