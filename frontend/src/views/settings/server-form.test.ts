import { describe, expect, it } from "vitest";
import { emptyServerForm, keyFileName, serverFormProblem, serverFromForm, type ServerForm } from "./server-form";

const form = (over: Partial<ServerForm>): ServerForm => ({
  ...emptyServerForm,
  name: "production-db",
  ipAddress: "1.2.3.4",
  user: "root",
  keyPath: "/home/you/.ssh/id_ed25519",
  ...over,
});

describe("the Add a server form", () => {
  it.each([
    ["a blank name", { name: "   " }, "Name, IP, user, and key are required."],
    ["no address", { ipAddress: "" }, "Name, IP, user, and key are required."],
    ["a blank user", { user: " " }, "Name, IP, user, and key are required."],
    ["no key", { keyPath: "" }, "Name, IP, user, and key are required."],
    ["a port that is no number", { port: "ssh" }, "The port must be a number from 1 to 65535, or empty for 22."],
    ["a port out of range", { port: "70000" }, "The port must be a number from 1 to 65535, or empty for 22."],
    ["a relative key path", { keyPath: "id_ed25519" }, "Give the key's full path, starting with /."],
    ["a complete form", {}, null],
    ["an empty port", { port: "" }, null],
  ])("%s", (_what, over, problem) => {
    expect(serverFormProblem(form(over))).toBe(problem);
  });

  it.each([
    ["", "22"],
    ["  ", "22"],
    ["2222", "2222"],
    [" 22 ", "22"],
  ])("stores the port %j as %j", (port, stored) => {
    expect(serverFromForm(form({ port }), "id-1").port).toBe(stored);
  });

  it("trims the texts and keeps the given id", () => {
    const server = serverFromForm(form({ name: " web ", ipAddress: " 10.0.0.1 ", user: " deploy " }), "uuid");
    expect(server).toEqual({ id: "uuid", name: "web", ipAddress: "10.0.0.1", port: "22", user: "deploy", keyPath: "/home/you/.ssh/id_ed25519" });
  });

  it.each([
    ["/home/you/.ssh/id_ed25519", "id_ed25519"],
    ["/keys/deploy/", "deploy"],
    ["C:\\keys\\prod.pem", "prod.pem"],
  ])("names the key %j by %j", (path, name) => {
    expect(keyFileName(path)).toBe(name);
  });
});
