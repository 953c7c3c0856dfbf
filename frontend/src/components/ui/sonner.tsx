import { CircleCheckIcon, InfoIcon, Loader2Icon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import { Toaster as Sonner, type ToasterProps } from "sonner";
import { useMode } from "@/hooks/use-theme";

function Toaster(props: ToasterProps) {
  const mode = useMode();
  return (
    <Sonner
      theme={mode}
      className="toaster group"
      icons={{
        success: <CircleCheckIcon className="size-4" />,
        info: <InfoIcon className="size-4" />,
        warning: <TriangleAlertIcon className="size-4" />,
        error: <OctagonXIcon className="size-4" />,
        loading: <Loader2Icon className="size-4 animate-spin" />,
      }}
      style={
        {
          "--normal-bg": "var(--popover)",
          "--normal-text": "var(--popover-foreground)",
          "--normal-border": "var(--border)",
          "--success-bg": "var(--popover)",
          "--success-text": "var(--ok)",
          "--success-border": "color-mix(in srgb, var(--ok) 35%, var(--border))",
          "--error-bg": "var(--popover)",
          "--error-text": "var(--err)",
          "--error-border": "color-mix(in srgb, var(--err) 35%, var(--border))",
          "--warning-bg": "var(--popover)",
          "--warning-text": "var(--warn)",
          "--warning-border": "color-mix(in srgb, var(--warn) 35%, var(--border))",
          "--info-bg": "var(--popover)",
          "--info-text": "var(--info)",
          "--info-border": "color-mix(in srgb, var(--info) 35%, var(--border))",
          "--border-radius": "var(--radius)",
        } as React.CSSProperties
      }
      toastOptions={{
        classNames: {
          toast: "font-sans shadow-lg",
          title: "text-item",
          description: "!text-muted-foreground text-meta whitespace-pre-wrap",
          actionButton: "!bg-primary !text-primary-foreground !font-medium",
        },
      }}
      {...props}
    />
  );
}

export { Toaster };
