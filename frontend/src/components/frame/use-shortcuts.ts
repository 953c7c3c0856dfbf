import * as React from "react";
import { useNavigate } from "react-router-dom";
import { shortcutTarget } from "@/lib/routes";

/** Command/Control + J opens the Assistant, + I the Settings; never with Alt held. */
export function useRouteShortcuts(): void {
  const navigate = useNavigate();
  React.useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const route = shortcutTarget(event);
      if (!route) return;
      event.preventDefault();
      navigate(route.path);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [navigate]);
}
