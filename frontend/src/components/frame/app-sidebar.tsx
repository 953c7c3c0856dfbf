import * as React from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router-dom";
import { PlusIcon, RocketIcon, Trash2Icon } from "lucide-react";
import { ConfirmDialog } from "@/components/confirm-dialog";
import { KorvaneMark } from "@/components/korvane-mark";
import { StageBadge } from "@/components/stage-badge";
import {
  Sidebar,
  SidebarContent,
  SidebarFooter,
  SidebarGroup,
  SidebarGroupAction,
  SidebarGroupContent,
  SidebarGroupLabel,
  SidebarHeader,
  SidebarMenu,
  SidebarMenuAction,
  SidebarMenuButton,
  SidebarMenuItem,
  SidebarRail,
  useSidebar,
} from "@/components/ui/sidebar";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { SessionMeta } from "@/lib/records";
import { routeFor, shortcutLabel, type RouteInfo } from "@/lib/routes";
import { cn, isMac } from "@/lib/utils";
import { UpdateIndicator } from "./update-indicator";
import { useChatList } from "./use-chat-list";

export function AppSidebar({ onDeploy }: { onDeploy(): void }) {
  const { chats, loaded, remove } = useChatList();
  const [pendingDelete, setPendingDelete] = React.useState<SessionMeta | null>(null);
  const location = useLocation();
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const { isMobile, setOpenMobile } = useSidebar();
  const openSession = location.pathname === "/assistant" ? params.get("session") : null;

  // On the overlay sheet, following a link closes the sheet.
  const closeSheet = () => isMobile && setOpenMobile(false);

  const confirmDelete = async () => {
    if (!pendingDelete) return;
    const { id } = pendingDelete;
    await remove(id);
    if (openSession === id) navigate("/assistant");
  };

  return (
    <Sidebar>
      <SidebarHeader className={cn("drag-region h-11 shrink-0 flex-row items-center gap-2 px-4 py-0", isMac && "mt-11")}>
        <div className="bg-primary text-primary-foreground flex size-7 shrink-0 items-center justify-center rounded-md shadow-xs">
          <KorvaneMark className="size-4" />
        </div>
        <span className="text-section truncate">Korvane</span>
        <StageBadge stage="beta" />
      </SidebarHeader>

      <SidebarContent>
        <SidebarGroup>
          <SidebarGroupContent>
            <SidebarMenu>
              <NavItem route={routeFor("/overview")!} active={location.pathname === "/overview"} onNavigate={closeSheet} />
              <SidebarMenuItem>
                <SidebarMenuButton
                  onClick={() => {
                    closeSheet();
                    onDeploy();
                  }}
                >
                  <RocketIcon />
                  <span>Deploy</span>
                </SidebarMenuButton>
              </SidebarMenuItem>
              <NavItem route={routeFor("/assistant")!} active={location.pathname === "/assistant"} onNavigate={closeSheet} />
            </SidebarMenu>
          </SidebarGroupContent>
        </SidebarGroup>

        <SidebarGroup className="min-h-0">
          <SidebarGroupLabel>Chats</SidebarGroupLabel>
          <Tooltip>
            <TooltipTrigger asChild>
              <SidebarGroupAction asChild>
                <Link to="/assistant" aria-label="New chat" onClick={closeSheet}>
                  <PlusIcon />
                </Link>
              </SidebarGroupAction>
            </TooltipTrigger>
            <TooltipContent side="right">New chat</TooltipContent>
          </Tooltip>
          <SidebarGroupContent>
            {!loaded ? null : chats.length === 0 ? (
              <p className="text-muted-foreground text-meta px-2 py-1.5">Nothing saved yet.</p>
            ) : (
              <SidebarMenu data-testid="chat-list">
                {chats.map((chat) => (
                  <ChatItem
                    key={chat.id}
                    chat={chat}
                    active={openSession === chat.id}
                    onNavigate={closeSheet}
                    onDelete={() => setPendingDelete(chat)}
                  />
                ))}
              </SidebarMenu>
            )}
          </SidebarGroupContent>
        </SidebarGroup>
      </SidebarContent>

      <SidebarFooter className="gap-1 border-t">
        <SidebarMenu>
          <NavItem route={routeFor("/settings")!} active={location.pathname === "/settings"} onNavigate={closeSheet} />
        </SidebarMenu>
        <UpdateIndicator />
      </SidebarFooter>
      <SidebarRail />

      <ConfirmDialog
        open={pendingDelete !== null}
        onOpenChange={(open) => !open && setPendingDelete(null)}
        title="Delete chat?"
        description={pendingDelete ? `“${pendingDelete.name}” will be permanently deleted. This can't be undone.` : ""}
        confirmLabel="Delete"
        cancelLabel="Cancel"
        destructive
        onConfirm={confirmDelete}
      />
    </Sidebar>
  );
}

function NavItem({ route, active, onNavigate }: { route: RouteInfo; active: boolean; onNavigate(): void }) {
  const Icon = route.icon;
  return (
    <SidebarMenuItem>
      <SidebarMenuButton asChild isActive={active}>
        <Link to={route.path} onClick={onNavigate} aria-current={active ? "page" : undefined}>
          <Icon />
          <span className="flex-1 truncate">{route.title}</span>
          {route.shortcut && (
            <kbd className="text-muted-foreground/80 ml-auto font-sans text-micro tracking-wide">
              {shortcutLabel(route.shortcut, isMac)}
            </kbd>
          )}
        </Link>
      </SidebarMenuButton>
    </SidebarMenuItem>
  );
}

function ChatItem({
  chat,
  active,
  onNavigate,
  onDelete,
}: {
  chat: SessionMeta;
  active: boolean;
  onNavigate(): void;
  onDelete(): void;
}) {
  const name = chat.name || "Untitled chat";
  return (
    <SidebarMenuItem>
      <Tooltip>
        <TooltipTrigger asChild>
          <SidebarMenuButton asChild isActive={active}>
            <Link to={`/assistant?session=${encodeURIComponent(chat.id)}`} onClick={onNavigate}>
              <span className="truncate">{name}</span>
            </Link>
          </SidebarMenuButton>
        </TooltipTrigger>
        <TooltipContent side="right" align="center">
          {name}
        </TooltipContent>
      </Tooltip>
      <SidebarMenuAction showOnHover aria-label={`Delete ${chat.name}`} onClick={onDelete}>
        <Trash2Icon className="text-muted-foreground hover:text-destructive" />
      </SidebarMenuAction>
    </SidebarMenuItem>
  );
}
