// Markdown from the model is untrusted: HTML in it is shown as the text it is, never as
// elements. Nothing is lost (a model writing "<div>" in prose still shows it) and no markup
// of its choosing reaches the page.
interface Node {
  type: string;
  value?: string;
  children?: Node[];
}

// Where a block of HTML stood on its own, its text needs a paragraph around it.
const flow = new Set(["root", "blockquote", "listItem", "footnoteDefinition"]);

function walk(parent: Node): void {
  const children = parent.children;
  if (!children) return;
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type === "html") {
      const text: Node = { type: "text", value: child.value ?? "" };
      children[i] = flow.has(parent.type) ? { type: "paragraph", children: [text] } : text;
    } else {
      walk(child);
    }
  }
}

/** A remark plugin: every HTML node becomes a text node. */
export function htmlAsText() {
  return (tree: Node) => walk(tree);
}
