// Page-side operations of the desktop shell: system browser, clipboard, notifications. Inside
// Korvane's own window they go to native handlers over the bridge; in a normal browser (browser
// mode) the browser's own facilities do the work.
import { call } from "./bridge";

/** The native handlers' service on the bridge. */
const NATIVE = "Shell";

declare global {
  interface Window {
    /** Set by Korvane's window before any page script runs; absent in a normal browser. */
    __KORVANE_SHELL__?: { window: boolean; platform: string };
  }
}

/** True inside Korvane's own window rather than a normal browser. */
export function inWebView(): boolean {
  return typeof window !== "undefined" && window.__KORVANE_SHELL__?.window === true;
}

/** Only these schemes leave the page for the system's handlers. */
export function isExternalAddress(href: string): boolean {
  return /^(https?|mailto):/i.test(href.trim());
}

/** Opens an address in the system browser (or mail program, for mailto:). */
export async function openExternal(url: string): Promise<void> {
  if (!isExternalAddress(url)) throw new Error(`Only web and mail addresses can be opened, not ${JSON.stringify(url)}.`);
  if (inWebView()) {
    await call(NATIVE, "OpenURL", url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function clipboardWrite(text: string): Promise<void> {
  if (inWebView()) {
    try {
      await call(NATIVE, "ClipboardSetText", text);
    } catch {
      throw new Error("Clipboard write failed");
    }
    return;
  }
  await navigator.clipboard.writeText(text);
}

export async function clipboardRead(): Promise<string> {
  if (inWebView()) return (await call<string>(NATIVE, "ClipboardGetText")) ?? "";
  return navigator.clipboard.readText();
}

// Notifications: initialise, check, request, send.

export async function initNotifications(): Promise<void> {
  if (inWebView()) await call(NATIVE, "InitializeNotifications");
  else if (typeof Notification === "undefined") throw new Error("notifications are not supported here");
}

export async function notificationsAuthorized(): Promise<boolean> {
  if (inWebView()) return (await call<boolean>(NATIVE, "CheckNotificationAuthorization")) === true;
  return Notification.permission === "granted";
}

export async function requestNotificationAuthorization(): Promise<boolean> {
  if (inWebView()) return (await call<boolean>(NATIVE, "RequestNotificationAuthorization")) === true;
  return (await Notification.requestPermission()) === "granted";
}

export async function sendNotification(id: string, title: string, body: string): Promise<void> {
  if (inWebView()) {
    await call(NATIVE, "SendNotification", id, title, body);
    return;
  }
  new Notification(title, { body, tag: id });
}
