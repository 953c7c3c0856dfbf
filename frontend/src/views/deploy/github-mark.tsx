import { siGithub } from "simple-icons";

/** The GitHub mark in the text colour, sized like a lucide icon. */
export function GithubMark(props: React.ComponentProps<"svg">) {
  return (
    <svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" {...props}>
      <path d={siGithub.path} />
    </svg>
  );
}
