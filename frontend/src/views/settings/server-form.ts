// The "Add a server" form: what it checks and the record it stores.
import type { Server } from "@/lib/records";

export interface ServerForm {
  name: string;
  ipAddress: string;
  port: string;
  user: string;
  keyPath: string;
}

export const emptyServerForm: ServerForm = { name: "", ipAddress: "", port: "22", user: "", keyPath: "" };

/** The sentence that tells the user what to fix, or null when the form can be stored. */
export function serverFormProblem(form: ServerForm): string | null {
  if (!form.name.trim() || !form.ipAddress.trim() || !form.user.trim() || !form.keyPath.trim()) {
    return "Name, IP, user, and key are required.";
  }
  const port = form.port.trim();
  if (port && !(/^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535)) {
    return "The port must be a number from 1 to 65535, or empty for 22.";
  }
  // Korvane's working folder moves with every deployment, so a relative path would drift.
  if (!form.keyPath.trim().startsWith("/")) {
    return "Give the key's full path, starting with /.";
  }
  return null;
}

export function serverFromForm(form: ServerForm, id: string): Server {
  return {
    id,
    name: form.name.trim(),
    ipAddress: form.ipAddress.trim(),
    port: form.port.trim() || "22",
    user: form.user.trim(),
    keyPath: form.keyPath.trim(),
  };
}

/** The last path component of a key path, for the server list. */
export function keyFileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? "";
}
