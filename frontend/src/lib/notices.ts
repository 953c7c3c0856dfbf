// How the interface tells the user about things: toasts, the error log, system notifications.
import { toast } from "sonner";
import { App } from "./services";
import {
  initNotifications,
  notificationsAuthorized,
  requestNotificationAuthorization,
  sendNotification,
} from "./shell";
import { errorText } from "./utils";

export interface ReportOptions {
  /** Offer "Fix it", which hands the error to the Assistant. */
  fixable?: boolean;
  /** The error log's source word. */
  source?: string;
}

/**
 * Shows an error toast. With an error value it also writes an error-log line and shows the
 * error's text below the message.
 */
export function reportError(message: string, error?: unknown, options: ReportOptions = {}): void {
  if (error === undefined) {
    toast.error(message);
    return;
  }
  const { fixable = false, source = "app" } = options;
  void logError(source, message, error);
  const detail = errorText(error);
  toast.error(message, {
    description: detail,
    classNames: { description: "line-clamp-4 break-words" },
    action: fixable ? { label: "Fix it", onClick: () => fixInAssistant(message, detail) } : undefined,
  });
}

/** The address that hands an error to the Assistant as a new prompt. */
export function fixItHash(message: string, detail: string): string {
  const prompt = `Fix this error: ${message}\n\n${detail}`;
  return `#/assistant?prompt=${encodeURIComponent(prompt)}`;
}

function fixInAssistant(message: string, detail: string): void {
  window.location.hash = fixItHash(message, detail);
}

/** Writes one error-log line; the log is best effort, so its own failure is dropped. */
export async function logError(source: string, message: string, error: unknown): Promise<void> {
  let detail: string;
  if (error instanceof Error) detail = error.stack || error.message;
  else detail = errorText(error);
  try {
    await App.LogError(source, `${message}: ${detail}`);
  } catch {
    // nowhere left to report it
  }
}

export function toastSuccess(message: string): void {
  toast.success(message);
}

let permission: Promise<boolean> | null = null;

/** Sets notifications up once per page: initialise, check, and ask when not yet allowed. */
export function setUpNotifications(): Promise<boolean> {
  return (permission ??= (async () => {
    try {
      await initNotifications();
      if (await notificationsAuthorized()) return true;
      return await requestNotificationAuthorization();
    } catch {
      return false;
    }
  })());
}

let notificationCounter = 0;

/** A system notification, only while the window is in the background and the user allowed it. */
export async function notifyUser(title: string, body: string): Promise<void> {
  try {
    if (document.hasFocus()) return;
    if (!(await setUpNotifications())) return;
    await sendNotification(`korvane-${++notificationCounter}`, title, body);
  } catch {
    // notifications are a courtesy
  }
}

/** Resets the page-wide notification outcome (tests). */
export function resetNotificationsForTest(): void {
  permission = null;
}
