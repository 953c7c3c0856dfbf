// Syntax highlighting for fenced code: a curated set of languages, each loaded on first use, so
// the executable does not carry Shiki's two hundred grammars.
import type { CodeHighlighterPlugin, HighlightOptions, HighlightResult, ThemeInput } from "streamdown";
import type { HighlighterCore, LanguageInput } from "shiki/core";

type Loader = () => Promise<{ default: LanguageInput }>;

/** The grammars that ship; anything else is shown as plain text. */
const grammars: Record<string, Loader> = {
  shellscript: () => import("shiki/dist/langs/shellscript.mjs"),
  shellsession: () => import("shiki/dist/langs/shellsession.mjs"),
  powershell: () => import("shiki/dist/langs/powershell.mjs"),
  json: () => import("shiki/dist/langs/json.mjs"),
  yaml: () => import("shiki/dist/langs/yaml.mjs"),
  toml: () => import("shiki/dist/langs/toml.mjs"),
  ini: () => import("shiki/dist/langs/ini.mjs"),
  docker: () => import("shiki/dist/langs/docker.mjs"),
  nginx: () => import("shiki/dist/langs/nginx.mjs"),
  hcl: () => import("shiki/dist/langs/hcl.mjs"),
  make: () => import("shiki/dist/langs/make.mjs"),
  log: () => import("shiki/dist/langs/log.mjs"),
  diff: () => import("shiki/dist/langs/diff.mjs"),
  sql: () => import("shiki/dist/langs/sql.mjs"),
  javascript: () => import("shiki/dist/langs/javascript.mjs"),
  typescript: () => import("shiki/dist/langs/typescript.mjs"),
  python: () => import("shiki/dist/langs/python.mjs"),
  go: () => import("shiki/dist/langs/go.mjs"),
  rust: () => import("shiki/dist/langs/rust.mjs"),
  java: () => import("shiki/dist/langs/java.mjs"),
  html: () => import("shiki/dist/langs/html.mjs"),
  css: () => import("shiki/dist/langs/css.mjs"),
  xml: () => import("shiki/dist/langs/xml.mjs"),
  markdown: () => import("shiki/dist/langs/markdown.mjs"),
};

const aliases: Record<string, string> = {
  bash: "shellscript",
  sh: "shellscript",
  shell: "shellscript",
  zsh: "shellscript",
  console: "shellsession",
  "shell-session": "shellsession",
  ps1: "powershell",
  pwsh: "powershell",
  jsonc: "json",
  json5: "json",
  yml: "yaml",
  dockerfile: "docker",
  containerfile: "docker",
  terraform: "hcl",
  tf: "hcl",
  makefile: "make",
  patch: "diff",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "javascript",
  ts: "typescript",
  tsx: "typescript",
  py: "python",
  golang: "go",
  rs: "rust",
  htm: "html",
  svg: "xml",
  md: "markdown",
  conf: "nginx",
};

/** The grammar id for a fence's language, or null when it does not ship. */
export function grammarFor(language: string): string | null {
  const l = language.trim().toLowerCase();
  const id = aliases[l] ?? l;
  return id in grammars ? id : null;
}

/** Results are cached by language, length, and the code's first and last 100 characters. */
export function cacheKey(language: string, code: string, themes: readonly string[]): string {
  return `${language}\u0000${code.length}\u0000${code.slice(0, 100)}\u0000${code.slice(-100)}\u0000${themes.join(",")}`;
}

const themeName = (t: ThemeInput) => (typeof t === "string" ? t : (t.name ?? "custom"));

let core: Promise<HighlighterCore> | null = null;
/** The highlighter once created, and the grammars it has: from then on highlighting is synchronous. */
let ready: HighlighterCore | null = null;
const loaded = new Set<string>(["text"]);
const loading = new Map<string, Promise<void>>();
const cache = new Map<string, HighlightResult>();
const CACHE_LIMIT = 500;

function highlighter(): Promise<HighlighterCore> {
  return (core ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }, light, dark] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
      import("shiki/dist/themes/github-light.mjs"),
      import("shiki/dist/themes/github-dark.mjs"),
    ]);
    ready = await createHighlighterCore({
      themes: [light.default, dark.default],
      langs: [],
      engine: createJavaScriptRegexEngine({ forgiving: true }),
    });
    return ready;
  })());
}

async function withGrammar(id: string): Promise<HighlighterCore> {
  const h = await highlighter();
  let pending = loading.get(id);
  if (!pending) {
    pending = grammars[id]().then((m) => h.loadLanguage(m.default)).then(() => void loaded.add(id));
    loading.set(id, pending);
  }
  await pending;
  return h;
}

function remember(key: string, result: HighlightResult): void {
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value!);
  cache.set(key, result);
}

function tokens(h: HighlighterCore, id: string, code: string, names: string[], key: string, isIncomplete: boolean): HighlightResult {
  const result = h.codeToTokens(code, { lang: id, themes: { light: names[0], dark: names[1] } });
  // A block still streaming is replaced by its next update; keeping it only fills the cache.
  if (!isIncomplete) remember(key, result);
  return result;
}

/** The grammar, the two themes and the cache key a request comes down to. */
function target({ code, language, themes }: HighlightOptions) {
  const id = grammarFor(language) ?? "text";
  const names = [themeName(themes[0]), themeName(themes[1])];
  return { id, names, key: cacheKey(id, code, names) };
}

/**
 * The tokens at once when they are cached or the grammar is already loaded, else null. Drawing
 * a block with its colours the first time spares it a second render and a second frame.
 */
export function highlightNow(options: HighlightOptions): HighlightResult | null {
  const { code, isIncomplete = false } = options;
  const { id, names, key } = target(options);
  const hit = cache.get(key);
  if (hit) return hit;
  if (!ready || !loaded.has(id)) return null;
  try {
    return tokens(ready, id, code, names, key, isIncomplete);
  } catch {
    // Highlighting is decoration; the block stays readable as plain text.
    return null;
  }
}

export const codePlugin: CodeHighlighterPlugin = {
  name: "shiki",
  type: "code-highlighter",
  supportsLanguage: (language) => grammarFor(language) !== null,
  getSupportedLanguages: () => Object.keys(grammars) as ReturnType<CodeHighlighterPlugin["getSupportedLanguages"]>,
  getThemes: () => ["github-light", "github-dark"],
  highlight(options: HighlightOptions, callback?: (r: HighlightResult) => void) {
    const now = highlightNow(options);
    if (now) return now;
    const { code, isIncomplete = false } = options;
    const { id, names, key } = target(options);
    void (id === "text" ? highlighter() : withGrammar(id))
      .then((h) => callback?.(tokens(h, id, code, names, key, isIncomplete)))
      .catch(() => {
        // Highlighting is decoration; the block stays readable as plain text.
      });
    return null;
  },
};
