import { Skeleton } from "@/components/ui/skeleton";
import { PageHeader } from "./page-header";

export function LoadingScreen() {
  return (
    <div data-testid="overview-loading" aria-busy="true">
      <PageHeader title="Overview" description="Reading the last snapshot…" />
      <div className="grid grid-cols-4 gap-3">
        <Skeleton className="col-span-2 h-24 rounded-xl" />
        <Skeleton className="h-24 rounded-xl" />
        <Skeleton className="h-24 rounded-xl" />
      </div>
      <Skeleton className="mt-8 h-72 rounded-xl" />
    </div>
  );
}
