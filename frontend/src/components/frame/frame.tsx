import * as React from "react";
import { Navigate, Route, Routes, useLocation } from "react-router-dom";
import { SidebarInset, SidebarProvider, SidebarTrigger, useSidebar } from "@/components/ui/sidebar";
import { Toaster } from "@/components/ui/sonner";
import { TooltipProvider } from "@/components/ui/tooltip";
import { QuestionPrompt } from "@/prompts/question-prompt";
import { SecretPrompt } from "@/prompts/secret-prompt";
import { DEFAULT_ROUTE, routeFor } from "@/lib/routes";
import { cn, isMac } from "@/lib/utils";
import { AppSidebar } from "./app-sidebar";
import { useRouteShortcuts } from "./use-shortcuts";

// Views load on first use; the frame alone is the first screen.
const OverviewView = React.lazy(() => import("@/views/overview/overview-view"));
const AssistantView = React.lazy(() => import("@/views/assistant/assistant-view"));
const SettingsView = React.lazy(() => import("@/views/settings/settings-view"));
const NewDeploymentDialog = React.lazy(() => import("@/views/deploy/new-deployment-dialog"));

export function Frame() {
  const [deployOpen, setDeployOpen] = React.useState(false);
  useRouteShortcuts();

  return (
    <TooltipProvider>
      <SidebarProvider>
        <AppSidebar onDeploy={() => setDeployOpen(true)} />
        <SidebarInset className="h-svh">
          <MainHeader />
          <div className="min-h-0 flex-1 overflow-auto" data-testid="view">
            <React.Suspense fallback={null}>
              <Routes>
                <Route path="/" element={<Navigate to={DEFAULT_ROUTE} replace />} />
                <Route path="/overview" element={<OverviewView />} />
                <Route path="/assistant" element={<AssistantView />} />
                <Route path="/settings" element={<SettingsView />} />
                <Route path="*" element={<Navigate to={DEFAULT_ROUTE} replace />} />
              </Routes>
            </React.Suspense>
          </div>
        </SidebarInset>
      </SidebarProvider>
      {deployOpen && (
        <React.Suspense fallback={null}>
          <NewDeploymentDialog open={deployOpen} onOpenChange={setDeployOpen} />
        </React.Suspense>
      )}
      <Toaster position="top-center" duration={4000} visibleToasts={3} richColors closeButton={false} />
      <QuestionPrompt />
      <SecretPrompt />
    </TooltipProvider>
  );
}

function MainHeader() {
  const { state, isMobile } = useSidebar();
  const { pathname } = useLocation();
  const title = routeFor(pathname)?.title ?? "";
  // On macOS the window's own buttons sit where a collapsed sidebar used to be.
  const clearTrafficLights = isMac && (state === "collapsed" || isMobile);
  return (
    <header className="drag-region bg-background/80 supports-backdrop-filter:backdrop-blur sticky top-0 z-10 flex h-11 shrink-0 items-center gap-2 border-b px-3">
      <SidebarTrigger className={cn("no-drag -ml-1", clearTrafficLights && "ml-16")} />
      <div className="bg-border h-4 w-px" aria-hidden="true" />
      <h1 className="text-item truncate">{title}</h1>
    </header>
  );
}
