import { FileWarningIcon, FolderOpenIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { reportError } from "@/lib/notices";
import { App } from "@/lib/services";
import { IconTile, Panel, Row, Section } from "./section";

export function TroubleshootingSection() {
  const show = () => App.ShowErrorLog().catch((error) => reportError("Could not open the error log", error));
  return (
    <Section
      title="Troubleshooting"
      description="Errors from providers, connectors and the assistant are kept in error.log on this machine. Attach it when you report a bug. Secret values are removed before anything is written."
    >
      <Panel>
        <Row
          icon={
            <IconTile>
              <FileWarningIcon />
            </IconTile>
          }
          label="Error log"
          detail="Kept to about 2 MB, oldest entries dropped first."
        >
          <Button variant="outline" size="sm" onClick={() => void show()}>
            <FolderOpenIcon />
            Show in folder
          </Button>
        </Row>
      </Panel>
    </Section>
  );
}
