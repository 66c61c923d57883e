import type { ComponentChildren } from "preact";

/** A failure shown to the user: nothing when there is no text. */
export function ErrorBox({ text, children }: { text: string | null | undefined; children?: ComponentChildren }) {
  if (!text) return null;
  return (
    <div class="error" role="alert">
      {text}
      {children}
    </div>
  );
}
