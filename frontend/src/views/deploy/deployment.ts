// The words of a deployment: the conversation's name, the preferred target and the long hidden
// prompt the Assistant runs.
import type { ConnectorStatus, Server } from "@/lib/records";

/** The target value meaning "let the agent decide after scanning". */
export const AUTO_TARGET = "__auto__";

/** The conversation's name: the folder's last path component, or "Deployment". */
export function conversationName(folder: string): string {
  const trimmed = folder.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || "Deployment";
}

export function serverTarget(server: Server): string {
  return `${server.name} (${server.user}@${server.ipAddress})`;
}

export function connectorTarget(connector: ConnectorStatus): string {
  return connector.displayName;
}

export function targetSentence(target: string): string {
  if (target === AUTO_TARGET) {
    return "The user has not picked a target. Recommend one per service from what you find, and say why.";
  }
  return (
    `The user's preferred target is: ${target} — put every service there that can actually run there, ` +
    "and name the ones that can't and where they should go instead."
  );
}

export function deploymentPrompt(path: string, target: string): string {
  return [
    `Deploy the project in the current working directory (${path}). It is already checked out and every command you run starts there — do not clone it and do not cd elsewhere.`,
    "",
    "1. Scan the project and identify every deployable service in it — a repo often holds several (web frontend, API, worker, cron, database). For each one: language, framework, build command, how it is served (long-lived process, static output, serverless handler), and what data stores it expects.",
    `2. Call listConnectors to see which providers I already have set up, then call proposeProviders once, with one entry per service, to show me which provider you recommend for each. Recommend the best fit even if I have not connected it — a missing connector is a setup step, so note it in that service's warning instead of settling for a worse provider. Services do not have to land on the same provider — propose the split you would actually make, and use a service's warning field to say which ones must stay together (e.g. a frontend that talks to an API needs that API's URL at build time) or cannot run where you would expect (e.g. it needs a long-lived process, or shells out to a binary like ffmpeg, but the obvious target is serverless). Say that plainly instead of working around it. ${targetSentence(target)} Do not write the same information out as a table or a list as well — the card is what I read. Then stop and wait for me.`,
    "3. Once I agree, list the environment variables each service needs, grouped by service. For every secret one — tokens, passwords, connection strings — call secretRequest; never ask me to paste it in the chat. Values you can derive yourself after provisioning (like a DB connection string) should be set directly on the target without ever being printed.",
    "4. Call proposePlan with the full deployment plan: steps in the order you will run them, so a service is deployed before anything that needs its URL. Write each step the way you would explain it to me out loud — what it does, what it changes, what it costs me if it goes wrong — never the command line you will use. Tag each step's impact. Then stop: I approve from the card, or I reply asking for changes, in which case revise and call proposePlan again with the whole updated plan.",
    "5. Only once I have approved, run it, then call generateOverview so the app appears on the Overview screen.",
  ].join("\n");
}

/** The Assistant's address that runs the prompt as a hidden first turn of a new conversation. */
export function assistantHandOff(prompt: string, name: string): string {
  return `/assistant?prompt=${encodeURIComponent(prompt)}&hidden=1&name=${encodeURIComponent(name)}`;
}
