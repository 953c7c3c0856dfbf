import * as React from "react";
import { Dashboard } from "./dashboard";
import { EmptyScreen } from "./empty-screen";
import { LoadingScreen } from "./loading-screen";
import { useOverview } from "./use-overview";

const NewDeploymentDialog = React.lazy(() => import("@/views/deploy/new-deployment-dialog"));

export default function OverviewView() {
  const { data, servers, generating, lastError, snapshot, stop } = useOverview();
  // The page's own deployment dialog: its entries last while the page is shown.
  const [deployOpen, setDeployOpen] = React.useState(false);
  const [deployUsed, setDeployUsed] = React.useState(false);

  let screen: React.ReactNode;
  if (data === null) screen = <LoadingScreen />;
  else if (!data.updatedAt) {
    screen = <EmptyScreen servers={servers} generating={generating} lastError={lastError} onSnapshot={snapshot} onStop={stop} />;
  } else {
    screen = (
      <Dashboard
        data={data}
        servers={servers}
        generating={generating}
        lastError={lastError}
        onSnapshot={snapshot}
        onDeploy={() => {
          setDeployUsed(true);
          setDeployOpen(true);
        }}
      />
    );
  }

  return (
    <div className="mx-auto w-full max-w-5xl px-6 pt-8 pb-16" data-testid="overview-view">
      {screen}
      {deployUsed && (
        <React.Suspense fallback={null}>
          <NewDeploymentDialog open={deployOpen} onOpenChange={setDeployOpen} />
        </React.Suspense>
      )}
    </div>
  );
}
