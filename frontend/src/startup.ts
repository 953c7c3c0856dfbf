// What runs before the first view is drawn, in this order.
import { reportError, setUpNotifications } from "@/lib/notices";
import { clipboardRead, clipboardWrite, inWebView, isExternalAddress, openExternal } from "@/lib/shell";
import { applyTheme } from "@/lib/themes";

export function startUp(): void {
  applyTheme();
  installErrorHandlers();
  void setUpNotifications();
  if (inWebView()) routeShellThroughNative();
}

function installErrorHandlers(): void {
  window.addEventListener("unhandledrejection", (event) => {
    reportError("Something went wrong", event.reason);
  });
  window.addEventListener("error", (event) => {
    reportError("Something went wrong", event.error ?? event.message);
  });
}

/**
 * Inside Korvane's window the web view has no clipboard or browser of its own worth using:
 * clipboard calls, new windows and outside links go to the desktop instead.
 */
function routeShellThroughNative(): void {
  const clipboard = navigator.clipboard as Clipboard | undefined;
  if (clipboard) {
    Object.defineProperty(clipboard, "writeText", { configurable: true, value: (text: string) => clipboardWrite(String(text)) });
    Object.defineProperty(clipboard, "readText", { configurable: true, value: () => clipboardRead() });
  }
  window.open = (url?: string | URL) => {
    const href = url === undefined ? "" : String(url);
    if (isExternalAddress(href)) void openExternal(href);
    return null;
  };
  document.addEventListener(
    "click",
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const anchor = (event.target as Element | null)?.closest?.("a[href]");
      if (!anchor) return;
      const href = anchor.getAttribute("href") ?? "";
      if (!isExternalAddress(href)) return;
      event.preventDefault();
      void openExternal(href);
    },
    true,
  );
}
